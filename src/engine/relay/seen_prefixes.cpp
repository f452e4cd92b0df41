/*
 * Keeps, in a JSON file of the configuration folder, the nonce prefixes accepted for each relay
 * pair, so that a prefix seen again for the same pair is reported as a replay. Each public call
 * locks the file's path and loads the whole list, and check_and_remember_prefix also writes it
 * back. Pairs are kept least recently used first and each pair's prefixes oldest first, which lets
 * trimming cut from the front.
 */
#include "engine/relay/seen_prefixes.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "core/path_lock.h"
#include "core/private_file.h"
#include "core/sha256.h"

namespace qx::engine {
namespace {

// One pair's record: the digest name of its key and the hex texts of its prefixes.
struct PairPrefixes {
  std::string pair;
  std::vector<std::string> prefixes;  // oldest first
};

// A name for the pair that tells nothing about its key: a labelled digest, shortened.
std::string pair_id(const net::RelayKey& key) {
  std::vector<std::uint8_t> input;
  constexpr std::string_view kLabel = "quorvex seen prefixes";
  input.insert(input.end(), kLabel.begin(), kLabel.end());
  input.insert(input.end(), key.begin(), key.end());
  // Hashing a fixed label with the key names the pair without writing the key; the first 16 bytes
  // of the digest give a 32-character hex name.
  const auto digest = core::sha256_digest(std::span<const std::uint8_t>(input));
  return core::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

// Pairs least recently used first. Anything unreadable is an empty memory.
std::vector<PairPrefixes> load(const std::filesystem::path& path) {
  std::vector<PairPrefixes> pairs;
  const auto text = core::read_text_file(path);
  // A missing file, bad JSON or a missing "pairs" array all load as an empty list, which the next
  // save replaces.
  if (!text) return pairs;
  const auto document = core::parse_json(*text);
  if (!document) return pairs;
  const core::JsonValue* list = core::json_get(*document, "pairs");
  if (!list || !list->as_array()) return pairs;
  for (const core::JsonValue& entry : *list->as_array()) {
    auto pair = core::json_get_string(entry, "pair");
    const core::JsonValue* prefixes = core::json_get(entry, "prefixes");
    // Entries without a pair text or a prefixes array are skipped, and so are non-text prefixes
    // inside an entry.
    if (!pair || !prefixes || !prefixes->as_array()) continue;
    PairPrefixes loaded{std::move(*pair), {}};
    for (const core::JsonValue& prefix : *prefixes->as_array()) {
      if (const std::string* hex = prefix.as_string()) loaded.prefixes.push_back(*hex);
    }
    pairs.push_back(std::move(loaded));
  }
  return pairs;
}

bool save(const std::filesystem::path& path, const std::vector<PairPrefixes>& pairs) {
  core::JsonValue::Array list;
  for (const PairPrefixes& p : pairs) {
    core::JsonValue::Array prefixes(p.prefixes.begin(), p.prefixes.end());
    list.push_back(core::JsonValue(core::JsonValue::Object{
        {"pair", core::JsonValue(p.pair)}, {"prefixes", core::JsonValue(std::move(prefixes))}}));
  }
  const core::JsonValue document(
      core::JsonValue::Object{{"pairs", core::JsonValue(std::move(list))}});
  // Reports whether the write succeeded; the document has the shape that load reads.
  return core::write_text_file(path, core::to_pretty_json(document)).has_value();
}

}  // namespace

std::filesystem::path seen_prefixes_path(const std::filesystem::path& config_folder) {
  return config_folder / kSeenPrefixesFileName;
}

bool prefix_seen(const std::filesystem::path& config_folder, const net::RelayKey& key,
                 net::NoncePrefix peer_prefix) {
  const std::filesystem::path path = seen_prefixes_path(config_folder);
  // The path lock is held while reading, as check_and_remember_prefix holds it across its load and
  // save.
  const auto lock = core::lock_path(path);
  const std::vector<PairPrefixes> pairs = load(path);
  // Pairs and prefixes are compared as hex texts, the form in which they are stored.
  const auto found = std::ranges::find(pairs, pair_id(key), &PairPrefixes::pair);
  return found != pairs.end() &&
         std::ranges::find(found->prefixes, core::hex_encode(peer_prefix)) != found->prefixes.end();
}

PrefixCheck check_and_remember_prefix(const std::filesystem::path& config_folder,
                                      const net::RelayKey& key, net::NoncePrefix peer_prefix,
                                      const SeenPrefixLimits& limits) {
  const std::filesystem::path path = seen_prefixes_path(config_folder);
  // Held from load to save, so the look-up and the write happen under one lock.
  const auto lock = core::lock_path(path);
  std::vector<PairPrefixes> pairs = load(path);
  const std::string id = pair_id(key);
  const std::string prefix = core::hex_encode(peer_prefix);

  auto found = std::ranges::find(pairs, id, &PairPrefixes::pair);
  PairPrefixes entry{id, {}};
  if (found != pairs.end()) {
    if (std::ranges::find(found->prefixes, prefix) != found->prefixes.end()) {
      // A replay changes nothing: the file is not rewritten and the pair keeps its place in the
      // order.
      return PrefixCheck::Replayed;
    }
    entry = std::move(*found);
    // The pair is taken out and pushed back at the end, which marks it most recently used.
    pairs.erase(found);
  }
  entry.prefixes.push_back(prefix);
  // The oldest prefixes go first: with per_pair 4096, the 4097th prefix pushes out the pair's
  // first one.
  if (entry.prefixes.size() > limits.per_pair) {
    entry.prefixes.erase(entry.prefixes.begin(),
                         entry.prefixes.end() - static_cast<std::ptrdiff_t>(limits.per_pair));
  }
  pairs.push_back(std::move(entry));
  // Least recently used pairs are dropped from the front, after the current pair has been put last
  // so that it stays.
  if (pairs.size() > limits.pairs) {
    pairs.erase(pairs.begin(), pairs.end() - static_cast<std::ptrdiff_t>(limits.pairs));
  }
  // NotStored means the prefix was not seen before, but the file still lacks it, so a later call
  // will not find it.
  return save(path, pairs) ? PrefixCheck::Fresh : PrefixCheck::NotStored;
}

}  // namespace qx::engine
