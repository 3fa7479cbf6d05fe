// gwhost: a command-line host for the security module. It loads libsechttp.so as a search
// gateway does and drives it through its tables; each subcommand is in a cmd_*.cpp.
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "sechttp_version.h"
#include "tools/gwhost/command.h"
#include "tools/gwhost/module_loader.h"

namespace gwhost {

std::vector<CommandEntry>& Commands() {
  static std::vector<CommandEntry> commands;
  return commands;
}

namespace {

// The version note (sechttp_version.h) of the loaded object that holds `address`, and that
// object's path; an empty version when it carries none.
struct NoteSearch {
  const void* address;
  std::string path;
  std::string version;
};

// An ELF note starts with namesz, descsz and type, four bytes each; the name and the
// description follow, each padded to four bytes.
constexpr size_t kNoteHeaderBytes = 12;
constexpr size_t NotePadded(uint32_t n) { return (static_cast<size_t>(n) + 3) & ~size_t{3}; }

int FindVersionNote(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  NoteSearch* search = static_cast<NoteSearch*>(data);
  const ElfW(Addr) address = reinterpret_cast<ElfW(Addr)>(search->address);
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !holds; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    holds = ph.p_type == PT_LOAD && address >= start && address - start < ph.p_memsz;
  }
  if (!holds) return 0;
  search->path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const size_t ownerSize = sizeof SECHTTP_VERSION_NOTE_OWNER;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (static_cast<size_t>(end - p) >= kNoteHeaderBytes) {
      uint32_t head[3];
      memcpy(head, p, sizeof head);
      const size_t nameSpan = NotePadded(head[0]), descSpan = NotePadded(head[1]);
      if (static_cast<size_t>(end - p) - kNoteHeaderBytes < nameSpan + descSpan) break;
      const char* name = reinterpret_cast<const char*>(p + kNoteHeaderBytes);
      const char* desc = name + nameSpan;
      if (head[2] == SECHTTP_VERSION_NOTE_TYPE && head[0] == ownerSize &&
          memcmp(name, SECHTTP_VERSION_NOTE_OWNER, ownerSize) == 0) {
        search->version.assign(desc, strnlen(desc, head[1]));
        return 1;
      }
      p += kNoteHeaderBytes + nameSpan + descSpan;
    }
  }
  return 1;
}

NoteSearch VersionNoteOf(const void* address) {
  NoteSearch search{address, "", ""};
  dl_iterate_phdr(FindVersionNote, &search);
  return search;
}

std::string Describe(const char* what, const NoteSearch& s) {
  std::string line = std::string(what) + " " + (s.version.empty() ? "(no version)" : s.version);
  if (!s.path.empty()) line += " (" + s.path + ")";
  if (s.version != SECHTTP_VERSION) line += ", differs from gwhost " SECHTTP_VERSION;
  return line;
}

// gwhost's version, then those the host runtime it runs with and the module it loads by default
// carry, with the module's name from its identification record.
std::string VersionText() {
  std::string text = "gwhost " SECHTTP_VERSION "\n";
  text += Describe("host runtime", VersionNoteOf(reinterpret_cast<const void*>(&QDiagLock)));
  std::string error;
  std::unique_ptr<ModuleLoader> mod =
      ModuleLoader::Load(DefaultModulePath(), kDefaultModuleId, &error);
  if (mod == nullptr) return text + "\nmodule not loaded: " + error;
  const QSecModuleIden* iden = mod->table().identify();
  NoteSearch note = VersionNoteOf(reinterpret_cast<const void*>(mod->table().identify));
  text += "\n" + Describe("module", note);
  if (iden != nullptr && iden->moduleName != nullptr) {
    text += std::string(", identifies as \"") + iden->moduleName + "\"";
  }
  return text;
}

}  // namespace

}  // namespace gwhost

int main(int argc, char** argv) {
  CLI::App app{"gwhost: load the sechttp security module as a search gateway does"};
  app.require_subcommand(1);
  app.set_version_flag("--version", gwhost::VersionText,
                       "show the versions of gwhost, the host runtime and the module it loads "
                       "without --module, and exit");
  gwhost::GlobalOptions global;
  app.add_option("--log-level", global.logLevel,
                 "host diagnostics level: 0 off, 1 failures, 2 detail (to stderr)")
      ->check(CLI::Range(0, 2));

  std::vector<gwhost::Subcommand> subcommands;
  for (const gwhost::CommandEntry& c : gwhost::Commands()) {
    subcommands.push_back(c.setup(app, global));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is answered as CLI11 does; any other parse error is one line and status 2, the
    // status of every bad argument.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    fprintf(stderr, "gwhost: %s (see gwhost --help)\n", what.c_str());
    return 2;
  }
  gDiagInfo.logLevel = global.logLevel;
  global.logLevelGiven = app.count("--log-level") > 0;
  for (const gwhost::Subcommand& sub : subcommands) {
    if (sub.app->parsed()) return sub.run();
  }
  fprintf(stderr, "gwhost: no subcommand chosen\n");
  return 2;
}
