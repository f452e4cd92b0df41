/*
 * Checks the screen RLE code. A header below 128 starts a literal of header + 1 bytes; a header of
 * 128 or more is a run of header - 127 copies of the next byte. The encoder makes runs only from
 * three or more equal bytes, and literals of at most 128. rle_decode fails unless every item is
 * whole and the output has exactly the expected length. A byte-at-a-time reference encoder checks
 * the word-wide encoder on seeded random inputs, and the bounded and XOR-fused encoders are
 * checked against the plain one.
 */
#include "engine/screen/screen_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

namespace qx::engine {
namespace {

using core::Bytes;

Bytes repeat(std::uint8_t b, std::size_t n) {
  return Bytes(n, b);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct EncodeCase {
  std::string_view name;
  Bytes input;
  Bytes code;
};

TEST(RleEncode, CodesRunsAndLiterals) {
  // 130 distinct bytes code as a literal of 128 (header 127), then a literal of 2 (header 1).
  Bytes distinct(130);
  for (std::size_t i = 0; i < distinct.size(); ++i)
    distinct[i] = static_cast<std::uint8_t>(i);
  // In the case with four 2s: {1} is coded as 0, 1, the run of four as 131, 2, and 3, 4, 4 as a
  // literal with header 2.
  const EncodeCase cases[] = {
      {"empty", {}, {}},
      {"one byte", {7}, {0, 7}},
      {"two equal bytes stay literal", {7, 7}, {1, 7, 7}},
      {"three equal bytes make the shortest run", {7, 7, 7}, {130, 7}},
      {"128 equal bytes make the longest run", repeat(7, 128), {255, 7}},
      {"129 equal bytes: a full run and a lone byte", repeat(7, 129), {255, 7, 0, 7}},
      {"a literal ends where three equal bytes begin",
       {1, 2, 2, 2, 2, 3, 4, 4},
       {0, 1, 131, 2, 2, 3, 4, 4}},
      {"a literal takes two equal bytes inside it", {1, 2, 2, 3}, {3, 1, 2, 2, 3}},
      {"a literal stops at 128 bytes", distinct,
       concat({{127}, Bytes(distinct.begin(), distinct.begin() + 128), {1, 128, 129}})},
      {"a lone byte after a run", {5, 5, 5, 9}, {130, 5, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rle_encode(c.input), c.code);
  }
}

struct DecodeCase {
  std::string_view name;
  Bytes payload;
  std::size_t expected;
  std::optional<Bytes> out;
};

TEST(RleDecode, ChecksItemsAndLength) {
  // In the "run header without its byte" case, 0, 1 gives one byte and header 200 would add 73,
  // making 74, but the run's byte is missing. Headers 128 and 129, which the encoder never writes,
  // still decode.
  const DecodeCase cases[] = {
      {"full run", {255, 9}, 128, repeat(9, 128)},
      {"run longer than expected", {255, 9}, 127, std::nullopt},
      {"shorter than expected", {130, 9}, 4, std::nullopt},
      {"run header without its byte", {0, 1, 200}, 74, std::nullopt},
      {"header 129 is a run of two", {129, 4}, 2, Bytes{4, 4}},
      {"header 128 is a run of one", {128, 4}, 1, Bytes{4}},
      {"literal cut short", {3, 1, 2}, 4, std::nullopt},
      {"literal and run", {1, 8, 9, 130, 0}, 5, Bytes{8, 9, 0, 0, 0}},
      {"empty", {}, 0, Bytes{}},
      {"empty payload for a picture", {}, 4, std::nullopt},
      {"more than a code of this length can give", {255, 0}, 129, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rle_decode(c.payload, c.expected), c.out);
  }
}

// The code as the rules state it, one byte at a time: the encoder's word-wide scans must give
// exactly this.
Bytes reference_encode(const Bytes& in) {
  Bytes out;
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    std::size_t run = 1;
    // The run is counted up to the longest a header can hold, 128.
    while (run < 128 && i + run < n && in[i + run] == in[i])
      ++run;
    if (run >= 3) {
      // A run of 3 gives header 130, and a run of 128 gives header 255.
      out.push_back(static_cast<std::uint8_t>(run + 127));
      out.push_back(in[i]);
      i += run;
      continue;
    }
    // A run of 1 or 2 becomes the start of a literal.
    std::size_t end = i + run;
    while (end - i < 128 && end < n) {
      // The literal stops before three equal bytes, which the next item codes as a run.
      if (end + 2 < n && in[end] == in[end + 1] && in[end] == in[end + 2]) break;
      ++end;
    }
    // A literal of k bytes has header k - 1.
    out.push_back(static_cast<std::uint8_t>(end - i - 1));
    out.insert(out.end(), in.begin() + i, in.begin() + end);
    i = end;
  }
  return out;
}

// Inputs mixing noise and runs of every length near the item and word limits, at every
// alignment.
std::vector<Bytes> mixed_inputs() {
  // A fixed seed gives the same 300 inputs on every run.
  std::mt19937 rng(42);
  std::vector<Bytes> inputs;
  for (int round = 0; round < 300; ++round) {
    Bytes in;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < pieces; ++p) {
      // Only values 0 to 3, so neighbouring pieces often continue each other's runs.
      const std::uint8_t b = static_cast<std::uint8_t>(rng() % 4);
      switch (rng() % 3) {
        case 0:
          in.insert(in.end(), 1 + rng() % 300, b);
          break;
        case 1:
          // Values 0 to 2 give many runs of two and three, where literals and runs meet.
          for (std::size_t k = rng() % 40; k > 0; --k)
            in.push_back(static_cast<std::uint8_t>(rng() % 3));
          break;
        default:
          for (std::size_t k = rng() % 200; k > 0; --k)
            in.push_back(static_cast<std::uint8_t>(rng()));
      }
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

TEST(RleCode, MatchesTheByteRulesAndRoundTrips) {
  for (const auto& in : mixed_inputs()) {
    const Bytes code = rle_encode(in);
    ASSERT_EQ(code, reference_encode(in));
    for (std::size_t i = 0; i < code.size();) {
      // Runs of one or two must be coded as literals by this encoder.
      ASSERT_TRUE(code[i] != 128 && code[i] != 129) << "at " << i;
      // Steps over one item: a run takes 2 bytes, a literal its header plus header + 1 bytes.
      i += code[i] >= 128 ? 2 : code[i] + 2u;
    }
    ASSERT_EQ(rle_decode(code, in.size()), in);
  }
}

TEST(RleCode, CodesADeltaWithoutFormingIt) {
  const auto inputs = mixed_inputs();
  for (std::size_t k = 0; k + 1 < inputs.size(); ++k) {
    // The next input, cut or padded to this one's length, as the other frame.
    const Bytes& a = inputs[k];
    Bytes b = inputs[k + 1];
    // Pads with 3s when the next input is shorter, so both frames have a's length.
    b.resize(a.size(), 3);
    Bytes delta(a.size());
    xor_bytes(a, b, delta);
    Bytes code;
    // The fused encoder must match coding the XOR of a and b formed explicitly.
    ASSERT_TRUE(rle_encode_xor_into(a, b, code));
    ASSERT_EQ(code, rle_encode(delta));
  }
}

TEST(RleEncode, BoundedEncodeGivesUpPastTheLimit) {
  // The 300 ones are runs of 128, 128 and 44, taking 6 bytes; 2 to 6 is a literal of 5 plus its
  // header, another 6 bytes: 12 in all.
  const Bytes in = concat({repeat(1, 300), {2, 3, 4, 5, 6}});  // three runs and a literal
  const Bytes full = rle_encode(in);
  ASSERT_EQ(full.size(), 12u);
  Bytes out;
  EXPECT_TRUE(rle_encode_into(in, out, full.size()));
  EXPECT_EQ(out, full);
  // One byte short of the full code, encoding fails.
  EXPECT_FALSE(rle_encode_into(in, out, full.size() - 1));
  // out is reused from the calls above; after coding an empty input it must be empty.
  EXPECT_TRUE(rle_encode_into({}, out, 0));
  EXPECT_TRUE(out.empty());
}

TEST(XorBytes, CombinesByteByByteInPlace) {
  Bytes a{0xff, 0x0f, 0x00};
  const Bytes b{0x0f, 0x0f, 0xaa};
  // a is both an input and the output.
  xor_bytes(a, b, a);
  EXPECT_EQ(a, (Bytes{0xf0, 0x00, 0xaa}));
}

}  // namespace
}  // namespace qx::engine
