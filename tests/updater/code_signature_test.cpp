/*
 * Checks check_code_signature against the SignedExecutable test file. Unchanged, the file verifies
 * and the call returns its page count of 4. Each failure case edits one or a few fields at fixed
 * offsets with put_le32, put_be32 or direct byte writes, and must produce exactly the named error
 * text. The calls show that header and load-command fields are written little-endian, and fields
 * at kBlock and kDirectory big-endian.
 */
#include "updater/code_signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/sha256.h"
#include "signed_executable.h"

namespace qx::updater {
namespace {

using testing::SignedExecutable;

// Success returns the number of pages whose hashes matched, 4 for the unchanged file.
TEST(CodeSignature, VerifiesEveryPageOfAGoodSignature) {
  const SignedExecutable good;
  EXPECT_EQ(check_code_signature(good.bytes()), 4u);
}

struct BadSignatureCase {
  std::string_view name;
  // Edits a freshly built executable in place before the check, so no case sees another case's
  // change.
  std::function<void(SignedExecutable&)> change;
  std::string_view reason;
};

TEST(CodeSignature, NamesWhyASignatureFails) {
  using S = SignedExecutable;
  // Several structures share one error text, so the case name is traced to tell them apart. With a
  // hash size of 20 the structure still passes, but every page then mismatches, giving 4/4 rather
  // than a format error.
  const BadSignatureCase cases[] = {
      {"too short", [](S& s) { s.file.resize(31); }, "不是有效的 Mac 应用文件"},
      {"32-bit magic", [](S& s) { s.put_le32(0, 0xFEEDFACE); }, "不是有效的 Mac 应用文件"},
      {"no load commands", [](S& s) { s.put_le32(16, 0); }, "没有找到代码签名"},
      {"commands past the file",
       [](S& s) {
         // Declares two load commands and raises the size field at 36 far past the file's end.
         s.put_le32(16, 2);
         s.put_le32(36, 0x10000);
       },
       "加载命令不完整"},
      {"command of size 0",
       [](S& s) {
         // With a count of 2, a second command is read at 48, and its size field at 52 is set to
         // 0.
         s.put_le32(16, 2);
         s.put_le32(48, 1);
         s.put_le32(52, 0);
       },
       "加载命令长度为 0"},
      {"signature location cut off", [](S& s) { s.file.resize(44); }, "签名位置缺失"},
      {"signature beyond the file", [](S& s) { s.put_le32(44, 0x10000); }, "没有找到代码签名"},
      {"other load command", [](S& s) { s.put_le32(32, 0x19); }, "没有找到代码签名"},
      {"superblob magic", [](S& s) { s.put_be32(S::kBlock, 0xFADE0CC1); }, "签名结构不对"},
      {"block of 8 bytes", [](S& s) { s.put_le32(44, 8); }, "签名结构不完整"},
      {"index past the block",
       [](S& s) {
         // The block's size at 44 shrinks to 24 bytes, too short for the index entries written at
         // kBlock+8 and kBlock+12.
         s.put_be32(S::kBlock + 12, 5);
         s.put_be32(S::kBlock + 8, 2);
         s.put_le32(44, 24);
       },
       "签名目录不完整"},
      {"no code directory", [](S& s) { s.put_be32(S::kBlock + 12, 5); },
       "签名里没有 CodeDirectory"},
      {"directory magic", [](S& s) { s.put_be32(S::kDirectory, 0xFADE0C01); },
       "CodeDirectory 结构不对"},
      {"directory cut short", [](S& s) { s.put_le32(44, S::kDirectory - S::kBlock + 30); },
       "CodeDirectory 不完整"},
      {"SHA-1 hashes", [](S& s) { s.file[S::kDirectory + 37] = 1; }, "签名不是 SHA-256"},
      {"more slots than hashes", [](S& s) { s.put_be32(S::kDirectory + 28, 5); },
       "签名哈希表不完整"},
      {"code limit beyond the file",
       [](S& s) {
         s.put_be32(S::kDirectory + 32, 100000);
         s.file[S::kDirectory + 39] = 16;
       },
       "文件比签名覆盖范围短"},
      {"one changed byte", [](S& s) { s.file[50] ^= 1; }, "1/4 页内容与签名对不上"},
      {"hashes of 20 bytes", [](S& s) { s.file[S::kDirectory + 36] = 20; },
       "4/4 页内容与签名对不上"},
  };
  // A new SignedExecutable for every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedExecutable executable;
    c.change(executable);
    const auto result = check_code_signature(executable.bytes());
    // Failures come back as the unexpected side, and its text must match the case exactly.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.reason);
  }
}

}  // namespace
}  // namespace qx::updater
