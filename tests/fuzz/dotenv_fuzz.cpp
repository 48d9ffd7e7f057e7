// The .env reader. The harness links with --wrap=getenv,--wrap=setenv so the
// pairs land in a map here that is emptied for each input (the process
// environment would keep every value ever set). Properties: only well-formed
// names are set; every value set reads back unchanged when written again as a
// quoted pair; reading is deterministic.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/dotenv.hpp"

namespace {

std::map<std::string, std::string>* fake_env = nullptr;

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

std::map<std::string, std::string> apply_text(std::string_view text, bool& complete) {
  std::map<std::string, std::string> env;
  fake_env = &env;
  complete = config::apply_dotenv(text);
  fake_env = nullptr;
  return env;
}

}  // namespace

extern "C" char* __real_getenv(const char* name);
extern "C" int __real_setenv(const char* name, const char* value, int overwrite);

extern "C" char* __wrap_getenv(const char* name) {
  if (fake_env != nullptr) {
    auto it = fake_env->find(name);
    if (it != fake_env->end()) return it->second.data();
  }
  return __real_getenv(name);
}

extern "C" int __wrap_setenv(const char* name, const char* value, int overwrite) {
  if (fake_env == nullptr) return __real_setenv(name, value, overwrite);
  fuzz::check(name[0] != '\0', "empty name set");
  for (const char* p = name; *p; ++p) fuzz::check(name_char(*p), "bad name set", name);
  if (!overwrite && (fake_env->contains(name) || __real_getenv(name) != nullptr)) return 0;
  (*fake_env)[name] = value;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool complete = false;
  const auto env = apply_text(text, complete);

  bool again_complete = false;
  fuzz::check(apply_text(text, again_complete) == env && again_complete == complete,
              "not deterministic");

  // Each value written back in single quotes (when it has none) or double
  // quotes with escapes, with and without "export ".
  std::string written;
  for (const auto& [name, value] : env) {
    if (__real_getenv(name.c_str()) != nullptr) continue;  // substitutions could differ
    if (written.size() % 2) written += "export ";
    written += name;
    written += '=';
    if (value.find('\'') == std::string::npos && written.size() % 3) {
      written += '\'' + value + '\'';
    } else {
      written += '"';
      for (char c : value) {
        if (c == '\\' || c == '"' || c == '$') written += '\\';
        written += c;
      }
      written += '"';
    }
    written += '\n';
  }
  bool written_complete = false;
  const auto back = apply_text(written, written_complete);
  fuzz::check(written_complete, "written pairs did not read", written);
  for (const auto& [name, value] : env) {
    if (__real_getenv(name.c_str()) != nullptr) continue;
    auto it = back.find(name);
    fuzz::check(it != back.end() && it->second == value, "value changed when written again",
                written);
  }
  return 0;
}
