// The installer's publisher against the running program's, on the signatures as the system reports them.
#include "update/verify/installer_publisher.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/printable.hpp"

namespace ervo::update {
namespace {

using os::CodeSignature;

// Runs check_installer_publisher over pairs of hand-built signatures, the running program's first
// and the installer's second, and compares the decision with an expected text. The constants below
// are fixed inputs; the table at the end pairs them into rows, and the parameterised test turns
// each row into one gtest case. No file is opened or signed here, so a row shows only how the two
// descriptions are weighed against each other. Several constants differ from kMaker in one
// respect, which ties a refusal to that respect.
const CodeSignature kUnsigned{};
// Subjects stand for the encoded names; the texts are what the messages show.
const CodeSignature kMaker{.present = true,
                           .valid = true,
                           .subject = "maker",
                           .publisher = "CN=halvette, O=halvette, C=VN",
                           .signer_name = "",
                           .problem = ""};
// The maker's own certificate, no longer valid here (an expired one, say): it still names the publisher.
const CodeSignature kMakerExpired{.present = true,
                                  .valid = false,
                                  .subject = "maker",
                                  .publisher = "CN=halvette, O=halvette, C=VN",
                                  .signer_name = "halvette",
                                  .problem = "A required certificate is not within its validity period."};
// Valid like kMaker, so a refusal can't be blamed on the validity check. Both the subject and the
// text differ, C=US against C=VN, and the expected message quotes both texts.
const CodeSignature kLookalike{.present = true,
                               .valid = true,
                               .subject = "other",
                               .publisher = "CN=halvette, O=halvette, C=US",
                               .signer_name = "",
                               .problem = ""};
// Another name that reads the same (a look-alike character, another string type).
const CodeSignature kSameText{.present = true,
                              .valid = true,
                              .subject = "maker?",
                              .publisher = "CN=halvette, O=halvette, C=VN",
                              .signer_name = "",
                              .problem = ""};
// Subject and publisher equal kMaker's, so only valid being false can cause the refusal. The row
// that uses it as the installer expects the problem text at the end of the message.
const CodeSignature kTampered{.present = true,
                              .valid = false,
                              .subject = "maker",
                              .publisher = "CN=halvette, O=halvette, C=VN",
                              .signer_name = "halvette",
                              .problem = "The digital signature of the object did not verify. (os error 2148098064)"};
// Present and valid, yet the name can't be read. It stands on either side in the table, since the
// two sides must give different messages: one speaks of the installer's signer, the other of this
// program's.
const CodeSignature kNoName{
    .present = true, .valid = true, .subject = "", .publisher = "", .signer_name = "", .problem = ""};

// The order of the two signatures matters: kMakerExpired running with kMaker as installer is
// accepted, while the same pair turned round is refused as not valid.
struct PublisherCase {
  // Becomes the last part of the gtest case name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  CodeSignature running;
  CodeSignature installer;
  // Holds only what follows "refusing to start the installer: "; the test puts that part in front
  // before it compares.
  std::string error;  // empty: the installer may start
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PublisherCase. Failures then show the row's name rather than a dump of its bytes.
void PrintTo(const PublisherCase& c, std::ostream* os) { *os << testing::printable(std::string(c.name)); }

class InstallerPublisher : public ::testing::TestWithParam<PublisherCase> {};

TEST_P(InstallerPublisher, Decides) {
  const PublisherCase& c = GetParam();
  const Status decided = check_installer_publisher(c.running, c.installer);
  if (c.error.empty()) {
    // The streamed part is evaluated only when the expectation fails, so error() isn't called on a
    // success.
    EXPECT_TRUE(decided) << decided.error().message;
  } else {
    // ASSERT rather than EXPECT: it leaves the test here, because the next line reads error(),
    // which a success doesn't have.
    ASSERT_FALSE(decided) << "the installer would start";
    EXPECT_EQ(decided.error().message, "refusing to start the installer: " + c.error);
  }
}

// The lambda names the cases, for example Signatures/InstallerPublisher.Decides/same_publisher, so
// a single row can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(
    Signatures, InstallerPublisher,
    ::testing::Values(
        // An unsigned program compares nothing: whatever the installer carries, minisign alone decides.
        PublisherCase{"unsigned_program_unsigned_installer", kUnsigned, kUnsigned, ""},
        PublisherCase{"unsigned_program_tampered_installer", kUnsigned, kTampered, ""},
        PublisherCase{"unsigned_program_other_publisher", kUnsigned, kLookalike, ""},
        PublisherCase{"same_publisher", kMaker, kMaker, ""},
        PublisherCase{"expired_program_same_publisher", kMakerExpired, kMaker, ""},
        PublisherCase{"unsigned_installer", kMaker, kUnsigned,
                      "it is not signed, while this program is signed by \"CN=halvette, O=halvette, C=VN\""},
        PublisherCase{"tampered_installer", kMaker, kTampered,
                      "its signature is not valid: The digital signature of the object did not verify. (os error "
                      "2148098064)"},
        PublisherCase{"expired_installer", kMaker, kMakerExpired,
                      "its signature is not valid: A required certificate is not within its validity period."},
        PublisherCase{"other_publisher", kMaker, kLookalike,
                      "it is signed by \"CN=halvette, O=halvette, C=US\", not by this program's publisher "
                      "\"CN=halvette, O=halvette, C=VN\""},
        PublisherCase{"same_text_other_name", kMaker, kSameText,
                      "its signer's name reads \"CN=halvette, O=halvette, C=VN\" as this program's does, but is "
                      "another name"},
        PublisherCase{"installer_signer_unreadable", kMaker, kNoName, "its signer's name cannot be read"},
        PublisherCase{"program_signer_unreadable", kNoName, kMaker,
                      "this program is signed, but its signer's name cannot be read"},
        // A publisher text is compared whole: a control character cannot make two names look alike in the line.
        PublisherCase{"hostile_publisher_text", kMaker,
                      CodeSignature{.present = true,
                                    .valid = true,
                                    .subject = "hostile",
                                    .publisher = "CN=halvette\n[update] ok",
                                    .signer_name = "",
                                    .problem = ""},
                      "it is signed by \"CN=halvette\\n[update] ok\", not by this program's publisher "
                      "\"CN=halvette, O=halvette, C=VN\""}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace ervo::update
