/* minimal-host: the smallest gateway host of the sechttp module, in plain C.
 *
 * It loads the installed module with dlopen, registers one repository record (its login URL
 * from the command line) and a decision sink, authenticates one user, checks the document URLs
 * given on the command line, prints each answer with its reason, and releases everything.
 * docs/host-integration.md explains every step.
 *
 *   cc -o minimal-host minimal-host.c $(pkg-config --cflags --libs sechttp-hostrt) -ldl
 *   printf '%s\n' "$PASSWORD" | ./minimal-host \
 *       "$(pkg-config --variable=moduledir sechttp-hostrt)/libsechttp.so" \
 *       http://127.0.0.1:8080/login alice http://127.0.0.1:8080/docs/a.html ...
 *
 * The password is the first line of standard input, so that it never shows in a process list.
 * Exit status: 0 the checks ran, 1 the login was refused, 2 bad arguments or a module that
 * cannot be loaded or used.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/host_abi.h"
#include "host/host_services.h"
#include "hostrt/diag_control.h"
#include "hostrt/repos_registry.h"

/* The identifier this host gives the module, and the one of its only repository: any non-zero
 * values, as long as the credential's binding names the same ones. */
enum { kModuleId = 0x1234, kReposId = 7 };

typedef int (*EntryFn)(void** attrs);
typedef QSecAuthModule* (*GetModuleFn)(QSecAuthModule** table, uint16_t moduleId);

/* What the decision sink files for each document, by its index in the checked list. */
typedef struct Answer {
  int decided;
  int32_t verdict;
  int32_t status;
  char reason[96];
} Answer;

static void OnDecision(void* context, const QSecCertificate* cert, const QSecAcObject* object,
                       int32_t index, const QSecDecision* d) {
  Answer* answers = context;
  (void)cert;
  if (index < 0 || index >= object->count) return;
  answers[index].decided = 1;
  answers[index].verdict = d->verdict;
  answers[index].status = d->status;
  /* The texts are the module's and valid only during this call: copy what is kept. */
  snprintf(answers[index].reason, sizeof answers[index].reason, "%s",
           d->reasonText != NULL ? d->reasonText : "");
}

static const char* VerdictName(int32_t verdict) {
  switch (verdict) {
    case kDecisionVisible:
      return "visible";
    case kDecisionDenied:
      return "denied";
    case kDecisionNotFound:
      return "not found";
    default:
      return "unknown";
  }
}

/* The function the attribute table names `name`, or null. The table is a kind text, then
 * name/value pairs (each a machine word), closed by a null name. */
static void* Attribute(const void* attrs, const char* name) {
  const QWord* words = attrs;
  for (int pair = 0; pair < 64 && words[1 + 2 * pair] != 0; ++pair) {
    if (strcmp((const char*)words[1 + 2 * pair], name) == 0) return (void*)words[2 + 2 * pair];
  }
  return NULL;
}

static int SetDecisionSink(QSecAuthModule* fn, const QSecDecisionSink* sink) {
  _ModuleRq rq = {kModuleRqSetDecisionSink, (const char*)sink, 0};
  return fn->getModuleInfo(&rq);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s MODULE LOGIN_URL USER URL... (the password on stdin)\n", argv[0]);
    return 2;
  }
  const char* modulePath = argv[1];
  const char* loginUrl = argv[2];
  const char* user = argv[3];
  char** urls = argv + 4;
  int count = argc - 4;

  char password[1024];
  if (fgets(password, sizeof password, stdin) == NULL) {
    fprintf(stderr, "minimal-host: no password on standard input\n");
    return 2;
  }
  password[strcspn(password, "\r\n")] = '\0';

  /* 1. Load. The module's host services resolve from libqhostrt.so, which this program is
   * linked with, so RTLD_LOCAL keeps the module's own symbols to itself. */
  QDiagSetLevel(kLogLevelFailure);
  void* lib = dlopen(modulePath, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "minimal-host: %s\n", dlerror());
    return 2;
  }
  EntryFn entry = (EntryFn)dlsym(lib, "sechttp");
  void* attrs = NULL;
  if (entry == NULL || entry(&attrs) != kSecOk || attrs == NULL) {
    fprintf(stderr, "minimal-host: %s has no attribute table\n", modulePath);
    return 2;
  }
  GetModuleFn getModule = (GetModuleFn)Attribute(attrs, "GetSecurityModule");
  QSecAuthModule* fn = NULL;
  if (getModule != NULL) getModule(&fn, kModuleId);
  if (fn == NULL || fn->initialize() != kSecOk) {
    fprintf(stderr, "minimal-host: the module handed out no function table\n");
    return 2;
  }
  const QSecModuleIden* iden = fn->identify();
  printf("module \"%s\", identifier %u\n", iden->moduleName, (unsigned)iden->moduleId);

  /* 2. The repository: the host's record, alive as long as any certificate made from it. A C
   * host has no trees to give it (they are C++ objects), so no cookie store and no shared URL
   * index: each check answers the server's challenge again. Zero words: the client's defaults. */
  QgwHttpReposAppData repos;
  memset(&repos, 0, sizeof repos);
  repos.loginUrl = loginUrl;
  repos.settingTimeout = 10;
  if (QHostReposRegister(kReposId, &repos) != kReposRegOk) {
    fprintf(stderr, "minimal-host: cannot register the repository\n");
    return 2;
  }

  /* 3. The reasons: the module hands every decision to this sink before checkAccess returns. */
  Answer* answers = calloc((size_t)count, sizeof *answers);
  unsigned char* bits = calloc((size_t)(count + 7) / 8, 1);
  if (answers == NULL || bits == NULL) return 2;
  QSecDecisionSink sink = {OnDecision, answers};
  if (SetDecisionSink(fn, &sink) != kSecOk) printf("(this module gives no reasons)\n");

  /* 4. Authenticate: a credential of the host's, read by the module during the call; a null
   * certificate asks the module to make one, which it then owns. */
  QSecModuleBinding binding;
  memset(&binding, 0, sizeof binding);
  binding.moduleId = iden->moduleId;
  binding.reposId = kReposId;
  binding.reposData = &repos;
  QSecCredItem items[] = {
      {kCredItemUser, (void*)user, NULL, 0},
      {kCredItemPassword, password, NULL, 0},
      {kCredItemBinding, &binding, NULL, 0},
  };
  QSecCredential credential = {(int32_t)(sizeof items / sizeof items[0]), items};
  QSecCertificate* cert = NULL;
  int rc = fn->authenticate(&credential, &cert);
  memset(password, 0, sizeof password); /* the module keeps its own copy in the certificate */
  printf("%s: authentication %s (%d)\n", user, rc == kSecOk ? "accepted" : "refused", rc);

  int status = 0;
  if (rc == kSecOk) {
    /* 5. Check: one bit a document, set by the module for each visible one, never cleared. */
    QSecAcObject docs = {kAcObjectDocList, count, urls};
    rc = fn->checkAccess(cert, &docs, bits);
    if (rc != kSecOk) fprintf(stderr, "minimal-host: checkAccess answered %d\n", rc);
    for (int i = 0; i < count; ++i) {
      int visible = (bits[i / 8] >> (i % 8)) & 1;
      const Answer* a = &answers[i];
      const char* verdict = a->decided ? VerdictName(a->verdict)
                            : visible  ? "visible"
                                       : "not visible";
      printf("%-10s %s", verdict, urls[i]);
      if (a->decided && a->verdict != kDecisionVisible) printf("  (%s)", a->reason);
      printf("\n");
    }
    /* 6. Release the certificate: the module wipes the login and frees what it made. */
    QSecAcObject release = {kAcObjectCertificate, 1, &cert};
    fn->releaseObject(&release);
  } else {
    status = 1; /* refused: the module has already released what it made */
  }

  SetDecisionSink(fn, NULL);
  fn->finalize();
  QHostReposUnregister(kReposId);
  dlclose(lib);
  free(answers);
  free(bits);
  return status;
}
