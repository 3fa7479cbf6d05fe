// The module exports one symbol of its own: its entry point. Everything else, the host services
// it calls included, stays inside or undefined.
#include <gtest/gtest.h>
#include <stdio.h>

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

}  // namespace
