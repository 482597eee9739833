// Writes the front end's call list, an ES module, from the command table:
//
//   export const commands = Object.freeze({
//     lcu_get: Object.freeze(["path"]),
//     ...
//   });
//
// one entry per command name with its argument keys in decoding order.
// Usage: commands_gen OUT.js
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: commands_gen OUT.js\n", stderr);
    return 2;
  }
  std::ostringstream js;
  js << "// Generated from the command table. Do not edit.\n"
     << "// Every command the host answers, with its argument keys in decoding order.\n"
     << "export const commands = Object.freeze({\n";
#define PLEXA_COMMAND(name, ...) js << "  " #name ": Object.freeze([";
#define PLEXA_ARG(field, key, type) js << "\"" #key "\", ";
#define PLEXA_END(name) js << "]),\n";
#include "manifest/commands/commands.def"
#undef PLEXA_COMMAND
#undef PLEXA_ARG
#undef PLEXA_END
  js << "});\n";

  std::string text = js.str();
  for (std::string::size_type at; (at = text.find(", ]")) != std::string::npos;) {
    text.erase(at, 2);
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "commands_gen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "commands_gen: cannot rename %s to %s\n", tmp.c_str(), argv[1]);
    return 1;
  }
  return 0;
}
