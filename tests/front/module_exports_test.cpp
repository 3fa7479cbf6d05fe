// The module exports one symbol of its own: its entry point. Everything else, the host services
// it calls included, stays inside or undefined, and what it leaves undefined is the host
// interface's services and the C and C++ runtime, nothing else.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ModuleExports, SechttpIsTheOnlyDefinedDynamicSymbol) {
  std::string cmd = std::string("nm -D --defined-only '") + SECHTTP_MODULE_PATH + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    size_t space = l.rfind(' ');
    names.push_back(space == std::string::npos ? l : l.substr(space + 1));
  }
  ASSERT_EQ(0, pclose(p)) << "nm failed";
  EXPECT_EQ(std::vector<std::string>{"sechttp"}, names);
}

TEST(ModuleExports, HostServicesAreLeftUndefined) {
  std::string cmd = std::string("nm -D --undefined-only '") + SECHTTP_MODULE_PATH + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string all;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) all += line;
  ASSERT_EQ(0, pclose(p));
  for (const char* service : {"HttpDocExists", "HttpClientNew", "QSecUnpackCredential",
                              "QDiagLogEx", "MutexLock", "SemaTake"}) {
    SCOPED_TRACE(service);
    EXPECT_NE(std::string::npos, all.find(std::string(" ") + service + "\n"));
  }
}

// The host services of the interface (src/host/host_services.h and host_http.h as the host
// README lists them): a gateway that brings its own runtime exports these and nothing more, so
// the module may leave no other name of its own undefined. The host runtime of this repository
// offers more (the log's controls, the registry, ...); none of that is the host's.
const char* const kRequiredServices[] = {
    "gDiagInfo",          "QDiagLock",     "QDiagUnlock",    "diagLogPrintf",
    "QDiagLogEx",         "QDiagDumpLog",  "MutexInit",      "MutexLock",
    "MutexUnlock",        "MutexDestroy",  "SemaInit",       "SemaTake",
    "SemaGive",           "SemaBumpCount", "SemaDestroy",    "locStrneq",
    "locStrnicmp",        "locStrcat",     "locStrrchr",     "STR_sprintf",
    "STR_strtok",         "Tolower",       "QosStrStrICase", "url_parse",
    "url_free",           "HttpClientNew", "HttpDocExists",  "HttpDocExists2",
    "HttpClientFree",     "HttpIsProxied", "HttpOpen",       "QSecUnpackCredential",
    "QSecFreeCredential",
};
// Services a host may lack: the module imports them weakly.
const char* const kOptionalServices[] = {"HttpDocTest", "HttpDocTestBatch", "HttpFormLogin",
                                         "QgwHttpReposGetPolicy", "QHostTimeNow"};

struct Import {
  char kind;  // 'U' required, 'w' weak
  std::string name;
};

// The lines `command` prints, or a test failure when it cannot run or fails.
std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char line[2048];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(l);
  }
  EXPECT_EQ(0, pclose(p)) << command << " failed";
  return out;
}

std::vector<Import> UndefinedDynamicSymbols() {
  std::vector<Import> out;
  for (const std::string& l :
       Lines(std::string("nm -D --undefined-only '") + SECHTTP_MODULE_PATH + "'")) {
    char kind = 0;
    char name[1024];
    if (sscanf(l.c_str(), " %c %1023s", &kind, name) == 2) out.push_back({kind, name});
  }
  return out;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// The C and C++ runtime libraries (and, in sanitizer or fault-injection builds, the libraries
// those builds add) the module may be linked with; a host's runtime is never one of them.
bool IsRuntimeLibrary(const std::string& soname) {
  for (const char* p : {"linux-vdso.so", "linux-gate.so", "ld-linux", "libc.so", "libm.so",
                        "libpthread.so", "libdl.so", "librt.so", "libstdc++.so", "libgcc_s.so",
                        "libasan.so", "libubsan.so", "liblsan.so", "libtsan.so"}) {
    if (StartsWith(soname, p)) return true;
  }
#ifdef SECHTTP_FAULT_INJECTION
  if (StartsWith(soname, "libsechttp_qosfault.so")) return true;  // test builds' countdown
#endif
  return false;
}

// The names the module's runtime libraries define. A sanitizer's runtime defines malloc and the
// like itself, unversioned, so a version alone does not tell a runtime symbol.
std::set<std::string> RuntimeDefinitions(std::vector<std::string>* strangers) {
  std::set<std::string> names;
  for (const std::string& l : Lines(std::string("ldd '") + SECHTTP_MODULE_PATH + "'")) {
    std::istringstream words(l);
    std::string soname, arrow, path;
    words >> soname >> arrow >> path;
    if (soname.empty()) continue;
    std::string base = soname.substr(soname.rfind('/') + 1);
    if (!IsRuntimeLibrary(base)) {
      strangers->push_back(soname);
      continue;
    }
    if (arrow != "=>") path = soname;  // "/lib64/ld-linux-x86-64.so.2 (0x...)"
    if (path.empty() || path[0] != '/') continue;
    for (const std::string& d : Lines("nm -D --defined-only '" + path + "'")) {
      size_t space = d.rfind(' ');
      std::string name = space == std::string::npos ? d : d.substr(space + 1);
      names.insert(name.substr(0, name.find('@')));
    }
  }
  return names;
}

// A symbol of the C and C++ runtime: versioned by glibc, libstdc++, its ABI library or libgcc,
// defined by one of the module's runtime libraries, or one of the toolchain's weak start-up
// hooks that nothing needs to define.
bool IsRuntimeSymbol(const Import& s, const std::set<std::string>& runtime) {
  size_t at = s.name.find('@');
  if (at != std::string::npos) {
    std::string version = s.name.substr(at + 1);
    if (!version.empty() && version[0] == '@') version.erase(0, 1);
    for (const char* p : {"GLIBC_", "GLIBCXX_", "CXXABI_", "GCC_"}) {
      if (StartsWith(version, p)) return true;
    }
    return false;
  }
  if (runtime.count(s.name) != 0) return true;
  if (s.kind == 'w') {
    for (const char* hook : {"__gmon_start__", "_ITM_deregisterTMCloneTable",
                             "_ITM_registerTMCloneTable", "_Jv_RegisterClasses"}) {
      if (s.name == hook) return true;
    }
  }
  return false;
}

TEST(ModuleExports, ImportsOnlyTheHostServicesOfTheInterfaceAndTheCRuntime) {
  std::set<std::string> required(std::begin(kRequiredServices), std::end(kRequiredServices));
  std::set<std::string> optional(std::begin(kOptionalServices), std::end(kOptionalServices));
  std::vector<std::string> strangers;
  const std::set<std::string> runtime = RuntimeDefinitions(&strangers);
  EXPECT_TRUE(strangers.empty()) << "the module is linked with " << strangers.front()
                                 << ", which is not the C or C++ runtime";
  ASSERT_FALSE(runtime.empty());
  std::vector<Import> imports = UndefinedDynamicSymbols();
  ASSERT_FALSE(imports.empty());
  size_t services = 0;
  for (const Import& s : imports) {
    SCOPED_TRACE(std::string(1, s.kind) + " " + s.name);
    if (IsRuntimeSymbol(s, runtime)) continue;
    ++services;
    if (required.count(s.name) != 0) {
      EXPECT_EQ('U', s.kind) << "a service every host offers is imported strongly";
    } else if (optional.count(s.name) != 0) {
      EXPECT_EQ('w', s.kind) << "a service a host may lack must be imported weakly";
    } else {
      ADD_FAILURE() << s.name << " is neither a host service of the interface nor of the C/C++ "
                    << "runtime: a host exporting exactly the interface cannot load the module";
    }
  }
  EXPECT_GT(services, 0u) << "the host services were taken for runtime symbols";
}

// The list above is the interface's: each name is declared in a header of src/host.
TEST(ModuleExports, TheServicesListedAreDeclaredByTheHostHeaders) {
  std::string headers;
  for (const char* h : {"host_services.h", "host_http.h", "host_abi.h"}) {
    std::ifstream in(std::string(SECHTTP_SOURCE_DIR) + "/src/host/" + h);
    ASSERT_TRUE(in.good()) << h;
    std::stringstream text;
    text << in.rdbuf();
    headers += text.str();
  }
  std::vector<const char*> all(std::begin(kRequiredServices), std::end(kRequiredServices));
  all.insert(all.end(), std::begin(kOptionalServices), std::end(kOptionalServices));
  for (const char* name : all) {
    SCOPED_TRACE(name);
    bool declared = false;
    for (size_t at = headers.find(name); at != std::string::npos && !declared;
         at = headers.find(name, at + 1)) {
      const size_t end = at + strlen(name);
      const bool wordStart = at == 0 || !(isalnum(static_cast<unsigned char>(headers[at - 1])) ||
                                          headers[at - 1] == '_');
      const bool callOrObject =
          end < headers.size() && (headers[end] == '(' || headers[end] == ';');
      declared = wordStart && callOrObject &&
                 headers.rfind("SECHTTP_HOST_API", at) != std::string::npos &&
                 at - headers.rfind("SECHTTP_HOST_API", at) < 120;
    }
    EXPECT_TRUE(declared);
  }
}

}  // namespace
