#include "update/verify/installer_publisher.hpp"

#include <string>

#include "core/text.hpp"

namespace ervo::update {
namespace {

std::unexpected<Error> refuse(const std::string& reason) { return fail("refusing to start the installer: " + reason); }

}  // namespace

Status check_installer_publisher(const os::CodeSignature& running, const os::CodeSignature& installer) {
  if (!running.present) return {};
  // The publisher is read from the running program's certificate even when its own signature no longer checks out
  // here (an expired certificate, a root this machine lacks): it still names who made this program.
  if (running.subject.empty()) return refuse("this program is signed, but its signer's name cannot be read");
  const std::string publisher = text::json_quote(running.publisher);
  if (!installer.present) return refuse("it is not signed, while this program is signed by " + publisher);
  if (!installer.valid) return refuse("its signature is not valid: " + installer.problem);
  if (installer.subject.empty()) return refuse("its signer's name cannot be read");
  // The encoded names, not their texts: two different names can be written alike (quoting, order, look-alike
  // characters), the same encoding cannot differ.
  if (installer.subject != running.subject) {
    if (installer.publisher == running.publisher) {
      return refuse("its signer's name reads " + publisher + " as this program's does, but is another name");
    }
    return refuse("it is signed by " + text::json_quote(installer.publisher) + ", not by this program's publisher " +
                  publisher);
  }
  return {};
}

Status check_installer_publisher(const std::filesystem::path& running, const std::filesystem::path& installer) {
  auto own = os::read_code_signature(running);
  if (!own) return refuse("cannot read the signature of " + running.string() + ": " + own.error().message);
  // Unsigned: nothing to compare, and the installer's file is not even read.
  if (!own->present) return {};
  auto theirs = os::read_code_signature(installer);
  if (!theirs) return refuse("cannot read the signature of " + installer.string() + ": " + theirs.error().message);
  return check_installer_publisher(*own, *theirs);
}

}  // namespace ervo::update
