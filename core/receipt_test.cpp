/*
 * Checks that receipt JSON reads into the expected document entries and writes back unchanged,
 * with and without the written_sha256 fingerprint, and that the reader takes members in any order,
 * reads null as none and refuses a fingerprint that is not a string.
 */
#include "core/receipt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovik_core::receipt {
namespace {

// A receipt as the files hold it, its document entry written with or
// without the fingerprint of the text written.
std::string receipt_text(const std::string& doc_fields) {
  // The layout follows to_json's pretty output, so the round trip below can compare whole texts.
  return "{\n  \"id\": \"r-1\",\n  \"tree_id\": \"t-1\",\n  \"root\": \"/tree\",\n"
         "  \"at\": \"2026-01-01T00:00:00Z\",\n  \"summary\": \"s\",\n  \"actions\": [\n"
         "    {\n      \"op\": \"moved\",\n      \"from\": \"a.pdf\",\n"
         "      \"to\": \"references/a.pdf\"\n    },\n"
         "    {\n      \"op\": \"wrote-doc\",\n      \"path\": \"AGENTS.md\",\n" +
         doc_fields + "\n    }\n  ]\n}";
}

TEST(ReceiptJson, ADocumentEntryReadsAndWritesBackWithOrWithoutItsFingerprint) {
  // 64 hex characters, the length of a hex SHA-256.
  const std::string hash = std::string(64, 'a');
  struct Case {
    const char* name;
    std::string doc_fields;
    AppliedAction::WroteDoc doc;
  };
  const Case cases[] = {
      {"older receipt", "      \"previous\": \"mine\\n\"", {"AGENTS.md", "mine\n", std::nullopt}},
      {"older receipt, new document", "      \"previous\": null", {"AGENTS.md", std::nullopt}},
      {"with fingerprint",
       "      \"previous\": \"mine\\n\",\n      \"written_sha256\": \"" + hash + "\"",
       {"AGENTS.md", "mine\n", hash}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = receipt_text(c.doc_fields);
    const auto read = from_json(text);
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->actions.size(), 2u);
    EXPECT_EQ(std::get<AppliedAction::WroteDoc>(read->actions[1].value), c.doc);
    // Writing back what was read must give the same text, so a receipt without the fingerprint
    // gains no written_sha256 key.
    EXPECT_EQ(to_json(*read).value(), text);
  }
}

TEST(ReceiptJson, TheFingerprintMayComeAnywhereAndNullReadsAsNone) {
  const auto read = from_json(
      R"({"id":"r","root":"/t","at":"t","summary":"s","actions":[)"
      R"({"written_sha256":null,"path":"CLAUDE.md","op":"wrote-doc","previous":"x"}]})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::get<AppliedAction::WroteDoc>(read->actions[0].value),
            (AppliedAction::WroteDoc{"CLAUDE.md", "x", std::nullopt}));
  // A number where a string is due fails the whole read.
  EXPECT_FALSE(from_json(R"({"id":"r","root":"/t","at":"t","summary":"s","actions":[)"
                         R"({"op":"wrote-doc","path":"A","written_sha256":7}]})"));
}

}  // namespace
}  // namespace tovik_core::receipt
