// gwhost info: load the module, walk its tables and answer every module-information request,
// printing what the host sees.
#include <inttypes.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "host/host_abi.h"
#include "tools/gwhost/cli_common.h"
#include "tools/gwhost/command.h"
#include "tools/gwhost/module_loader.h"

namespace gwhost {
namespace {

// When both are given, `moduleFlag` wins over `module`; when both are empty, RunInfo falls back to
// DefaultModulePath().
struct InfoOptions {
  std::string module;
  std::string moduleFlag;
  int moduleId = kDefaultModuleId;
  std::string credPath = "/var/lib/gwhost/credentials.sechttp";
};

// A type without a case reads "other"; PrintTemplates puts the number in front of the name, so
// such an item can still be told apart.
const char* ItemTypeName(int32_t type) {
  switch (type) {
    case kCredItemUser:
      return "user name";
    case kCredItemPassword:
      return "password";
    case kCredItemDomain:
      return "domain";
    case kCredItemBinding:
      return "module binding";
    case kCredItemNamed:
      return "named text";
    case kCredItemCookieFlag:
      return "cookie-supply flag";
    default:
      return "other";
  }
}

// A null `items` prints the label and count but no entries, whatever `count` says. The separator
// goes before each entry but the first, so two items read "(2): T name, T name".
void PrintTemplates(const char* label, uint32_t count, const QSecCredItem* items) {
  printf("    %s (%" PRIu32 "):", label, count);
  for (uint32_t i = 0; i < count && items != nullptr; ++i) {
    printf("%s %" PRId32 " %s", i == 0 ? "" : ",", items[i].type, ItemTypeName(items[i].type));
  }
  printf("\n");
}

// Indexed in step with `slots` in RunInfo, whose size bounds the loop: a slot added there needs
// its name here at the same position.
const char* const kSlotNames[] = {
    "initialize",   "module information", "identify",       "finalize",
    "authenticate", "check access",       "release object",
};

// Failed expectations are counted and the run goes on, so one run can report several wrong
// answers; it stops early only where the next step would need something missing. The result is 0
// when nothing failed and 2 otherwise, while a failed load answers what Fail() returns.
int RunInfo(const InfoOptions& opt) {
  std::string path = !opt.moduleFlag.empty() ? opt.moduleFlag
                     : !opt.module.empty()   ? opt.module
                                             : DefaultModulePath();
  std::string error;
  std::unique_ptr<ModuleLoader> mod =
      ModuleLoader::Load(path, static_cast<uint16_t>(opt.moduleId), &error);
  // A module that cannot be loaded is a bad argument or installation, as for every subcommand.
  if (mod == nullptr) return Fail("info", error);
  int failures = 0;
  auto expect = [&failures](bool ok, const char* what) {
    if (!ok) {
      fprintf(stderr, "gwhost info: unexpected answer: %s\n", what);
      ++failures;
    }
  };

  printf("module: %s\n", mod->path().c_str());
  printf("attribute table:\n  kind: %s\n", mod->kind().c_str());
  for (const Attribute& a : mod->attributes()) {
    // This value is the address Load calls to get the function table, so it prints as a pointer.
    // Other values print as signed words, so one with all bits set shows as -1.
    if (a.name == "GetSecurityModule") {
      printf("  %s = %p (function)\n", a.name.c_str(), reinterpret_cast<void*>(a.value));
    } else {
      printf("  %s = %" PRIdPTR "\n", a.name.c_str(), static_cast<intptr_t>(a.value));
    }
  }

  const QSecAuthModule& t = mod->table();
  printf("function table (obtained with module identifier %u):\n", mod->assignedId());
  const void* slots[] = {
      reinterpret_cast<const void*>(t.initialize),
      reinterpret_cast<const void*>(t.getModuleInfo),
      reinterpret_cast<const void*>(t.identify),
      reinterpret_cast<const void*>(t.finalize),
      reinterpret_cast<const void*>(t.authenticate),
      reinterpret_cast<const void*>(t.checkAccess),
      reinterpret_cast<const void*>(t.releaseObject),
  };
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    printf("  %zu %-18s %p\n", i, kSlotNames[i], slots[i]);
    expect(slots[i] != nullptr, "a function table slot is empty");
  }
  printf("  7 end                %p\n", t.end);
  expect(t.end == nullptr, "the function table is not closed by a null slot");
  // The calls below go through these slots without checking them, so an empty one has to end the
  // run here.
  if (failures != 0) return 2;

  int rc = t.initialize();
  printf("initialize: %d\n", rc);
  expect(rc == 0, "initialize");

  QSecModuleIden* iden = t.identify();
  if (iden == nullptr) {
    fprintf(stderr, "gwhost info: identify answered no record\n");
    return 2;
  }
  printf("identify: name \"%s\", module identifier %u\n",
         iden->moduleName != nullptr ? iden->moduleName : "(none)", iden->moduleId);
  // With 0 the module keeps its own identifier, so there is no assigned value to compare with.
  if (opt.moduleId != 0) expect(iden->moduleId == opt.moduleId, "identifier not kept");

  _ModuleRq rq{};
  rq.op = kModuleRqZero;
  // Primed with 1 because the expected answer is 0: a module that returns success without writing
  // the value is caught.
  rq.outValue = 1;
  rc = t.getModuleInfo(&rq);
  printf("request 0: answer %d, value %" PRIuPTR "\n", rc, static_cast<uintptr_t>(rq.outValue));
  expect(rc == 0 && rq.outValue == 0, "request 0");

  // Each request starts from a cleared record, so an earlier answer cannot pass for this one. Here
  // the cleared 0 also differs from the expected all-ones value, which the signed format prints as
  // -1.
  rq = _ModuleRq{};
  rq.op = kModuleRqAllBits;
  rc = t.getModuleInfo(&rq);
  printf("request 1: answer %d, value %" PRIdPTR "\n", rc, static_cast<intptr_t>(rq.outValue));
  expect(rc == 0 && rq.outValue == ~static_cast<QWord>(0), "request 1");

  rq = _ModuleRq{};
  rq.op = kModuleRqTemplates;
  rc = t.getModuleInfo(&rq);
  printf("request 2: answer %d, credential item templates:\n", rc);
  // The value word carries the address of the template record. A null one is counted as a failure
  // and then skipped, so the later requests still run.
  const QSecCredTemplates* tpl = reinterpret_cast<const QSecCredTemplates*>(rq.outValue);
  expect(rc == 0 && tpl != nullptr, "request 2");
  if (tpl != nullptr) {
    PrintTemplates("read", tpl->requiredCount, tpl->required);
    PrintTemplates("used when present", tpl->optionalCount, tpl->optional);
  }

  rq = _ModuleRq{};
  rq.op = kModuleRqSetCredPath;
  // The module gets a pointer into `opt`, which outlives this whole function, so the text is still
  // there when request 4 asks for it.
  rq.inText = opt.credPath.c_str();
  rc = t.getModuleInfo(&rq);
  printf("request 3: answer %d, credential file path set to \"%s\"\n", rc, opt.credPath.c_str());
  expect(rc == 0, "request 3");

  rq = _ModuleRq{};
  rq.op = kModuleRqGetCredPath;
  rc = t.getModuleInfo(&rq);
  const char* readBack = reinterpret_cast<const char*>(rq.outValue);
  printf("request 4: answer %d, credential file path \"%s\"\n", rc,
         readBack != nullptr ? readBack : "(none)");
  // The text is compared, not the address, so the module may answer with its own copy. The null
  // test has to come before the comparison, which reads the string.
  expect(rc == 0 && readBack != nullptr && opt.credPath == readBack, "request 4");

  rc = t.finalize();
  printf("finalize: %d\n", rc);
  expect(rc == 0, "finalize");
  return failures == 0 ? 0 : 2;
}

Subcommand SetupInfo(CLI::App& parent, const GlobalOptions& /*global*/) {
  // CLI11 writes into these fields while parsing, after this function has returned. The shared
  // pointer captured by the returned action keeps them alive until then and through the run.
  auto opt = std::make_shared<InfoOptions>();
  CLI::App* sub = parent.add_subcommand(
      "info", "load the module, show its tables and answer the module-information requests");
  sub->add_option("MODULE", opt->module,
                  "path of libsechttp.so, a path even without a slash (default: the one built "
                  "here)");
  sub->add_option("--module", opt->moduleFlag, "path of libsechttp.so (same as MODULE)");
  // The range check is what makes the cast to uint16_t in RunInfo lossless.
  sub->add_option("--module-id", opt->moduleId,
                  "module identifier the host assigns (0 keeps the module's own)")
      ->check(CLI::Range(0, 65535));
  sub->add_option("--cred-path", opt->credPath,
                  "credential file path set with request 3 and read back with request 4 "
                  "(the file is not opened)");
  return {sub, [opt] { return RunInfo(*opt); }};
}

}  // namespace

GWHOST_COMMAND("info", SetupInfo);

}  // namespace gwhost
