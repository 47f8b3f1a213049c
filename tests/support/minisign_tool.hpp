// Fixtures made by the real minisign tool: throwaway key pairs with an empty password, and signatures of files.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ervo::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline std::string to_base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// Runs a program with `argv` (no shell), its output discarded; returns its exit status or -1.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct MinisignKeyPair {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;
  // The updater's `pubkey` setting: base64 of the whole public-key file.
  std::string pubkey_setting() const { return to_base64(read_file(public_key_file)); }
};

inline MinisignKeyPair generate_key_pair(const std::filesystem::path& dir, const std::string& name) {
  MinisignKeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  run_quietly({"minisign", "-G", "-f", "-W", "-p", pair.public_key_file, "-s", pair.secret_key_file});
  return pair;
}

enum class SignatureFormat { kPrehashed, kLegacy };

// Signs `file` and returns the signature text as the manifest carries it: base64 of the whole .minisig file.
inline std::string sign_file(const MinisignKeyPair& key, const std::filesystem::path& file,
                             const std::string& trusted_comment, SignatureFormat format) {
  const std::filesystem::path signature_file = file.string() + ".minisig";
  std::filesystem::remove(signature_file);
  std::vector<std::string> argv = {"minisign", "-S",           "-s", key.secret_key_file, "-m", file,
                                   "-x",       signature_file, "-t", trusted_comment};
  if (format == SignatureFormat::kLegacy) argv.push_back("-l");
  if (run_quietly(argv) != 0) return {};
  return to_base64(read_file(signature_file));
}

}  // namespace ervo::testing
