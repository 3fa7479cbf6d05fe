// Allocation-failure torture of the module's own operations, without a server: credential
// unpacking (host runtime unpacker and the module's credential file search), cookie ingest and
// Cookie header building, the URL helpers, the redirect list and the access cache. Each
// operation runs with its 1st, 2nd, 3rd ... allocation failing (once, and from then on) until it
// runs untouched; every run must answer success or what the operation answers when memory runs
// out (kSecNoMemory, kCredNoMemory, kHttpErrNoMemory), keep no half-made result,
// never grant what the untouched run does not, and leave its objects working for a normal run.
// Leaks are LeakSanitizer's to find (asan preset).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cache/memory_cache.h"
#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "cookies/redirect_list.h"
#include "front/cred_rd.h"
#include "front/ugw_sec.h"
#include "front/url_helpers.h"
#include "host/host_abi.h"
#include "host/host_http.h"
#include "host/host_services.h"
#include "hostrt/cred_file.h"
#include "hostrt/cred_format.h"
#include "hostrt/diag_control.h"
#include "qos/qos_heap.h"
#include "reliability/fault_hooks.h"
#include "reliability/reliability_util.h"

namespace {

using reltest::Describe;
using reltest::Step;
using reltest::Torture;
namespace hr = sechttp::hostrt;

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
const unsigned char* U(const std::string& s) { return U(s.c_str()); }

class TortureTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!reltest::FaultInjectionBuilt()) {
      GTEST_SKIP() << "built without SECHTTP_FAULT_INJECTION";
    }
    // Failures are logged; the lines go nowhere but are still formatted (their own
    // allocations are part of what is tortured).
    QDiagSetLevel(kLogLevelDetail);
    QDiagSetCapture([](void*, const QDiagEntry*) {}, nullptr);
  }
  void TearDown() override { QDiagSetCapture(nullptr, nullptr); }

  // Runs `op` / `check` in both failure modes and expects both loops to end.
  static void BothModes(const std::function<void()>& op,
                        const std::function<void(const Step&)>& check) {
    for (bool sticky : {false, true}) {
      SCOPED_TRACE(sticky ? "sticky" : "single");
      const long runs = Torture(sticky, op, check);
      EXPECT_NE(-1, runs) << "the operation still allocated after " << reltest::kMaxTortureSteps
                          << " steps";
      // An operation that allocates nothing is not tortured at all.
      EXPECT_GT(runs, 1);
      RecordProperty(sticky ? "sticky_steps" : "single_steps", static_cast<int>(runs));
    }
  }
};

// ---- Credential unpacking -------------------------------------------------------------------

struct MemorySource {
  QSecCredSource rec;  // first: the unpacker passes the reader this record's address
  const std::string* data;
  size_t pos;
};

int MemoryReader(void* source, unsigned char* buf, int n) {
  if (source == nullptr || buf == nullptr || n < 0) return -1;
  auto* s = static_cast<MemorySource*>(source);
  const size_t left = s->data->size() - s->pos;
  const size_t take = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  memcpy(buf, s->data->data() + s->pos, take);
  s->pos += take;
  return take == static_cast<size_t>(n) ? 0 : 1;
}

// The items of a credential as "type:name:value" lines; numbers and bindings by value.
std::vector<std::string> Describe(const QSecCredential* c) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < c->count; ++i) {
    const QSecCredItem& it = c->items[i];
    std::string line = std::to_string(it.type) + ":" + (it.name ? it.name : "-") + ":";
    if (it.type == kCredItemBinding) {
      const auto* b = static_cast<const QSecModuleBinding*>(it.value);
      line += b ? std::to_string(b->moduleId) + "/" + std::to_string(b->reposId) : "null";
    } else if (it.type == kCredItemCookieFlag) {
      line += std::to_string(reinterpret_cast<uintptr_t>(it.value));
    } else {
      line += it.value ? static_cast<const char*>(it.value) : "null";
    }
    out.push_back(line);
  }
  return out;
}

hr::CredRecord Alice() {
  hr::CredFields f;
  f.user = "alice";
  f.domain = "CORP";
  f.password = "alice-pw";
  f.moduleId = 0x2345;
  f.reposId = 7;
  f.cookieSupply = 1;
  f.cookieText = "Set-Cookie: SID=1; Domain=example.com; Path=/\r\n";
  return hr::MakeCredRecord(f);
}

hr::CredRecord Bob() {
  hr::CredFields f;
  f.user = "bob";
  f.password = "bob-pw";
  f.moduleId = 0x2345;
  f.reposId = 8;
  return hr::MakeCredRecord(f);
}

TEST_F(TortureTest, CredentialUnpacking) {
  std::string file, error;
  ASSERT_TRUE(hr::PackCredential(Bob(), &file, &error)) << error;
  ASSERT_TRUE(hr::PackCredential(Alice(), &file, &error)) << error;

  // Every record of the file, or the code that stopped the walk.
  struct Outcome {
    std::vector<std::vector<std::string>> records;
    int16_t stop = 0;
  };
  auto unpackAll = [&file]() {
    Outcome o;
    MemorySource s{};
    s.rec.size = sizeof(QSecCredSource);
    s.rec.version = kCredSourceVersion;
    s.rec.reader = &MemoryReader;
    s.data = &file;
    for (;;) {
      QSecCredential* c = reinterpret_cast<QSecCredential*>(&s);  // must be overwritten
      o.stop = QSecUnpackCredential(&s.rec, &c, hr::kCredUnpackNoRepository);
      if (o.stop != 0) {
        if (c != nullptr) o.stop = 999;  // a failure that hands out something
        return o;
      }
      {
        reltest::NotCounted bookkeeping;
        o.records.push_back(Describe(c));
      }
      QSecFreeCredential(c);
    }
  };
  const Outcome full = unpackAll();
  ASSERT_EQ(hr::kCredEnd, full.stop);
  ASSERT_EQ(2u, full.records.size());

  Outcome got;
  BothModes([&] { got = unpackAll(); },
            [&](const Step& step) {
              SCOPED_TRACE(Describe(step));
              if (step.fired == 0) {
                EXPECT_EQ(hr::kCredEnd, got.stop);
                EXPECT_EQ(full.records, got.records);
                return;
              }
              // Out of memory ends the walk with kCredNoMemory; what was unpacked before is whole.
              EXPECT_EQ(hr::kCredNoMemory, got.stop);
              ASSERT_LE(got.records.size(), full.records.size());
              for (size_t i = 0; i < got.records.size(); ++i) {
                EXPECT_EQ(full.records[i], got.records[i]);
              }
            });
}

TEST_F(TortureTest, CredentialFileSearch) {
  reltest::TempDir dir;
  const std::string path = dir.File("creds");
  std::string error;
  ASSERT_TRUE(hr::AppendCredentialFile(path, Bob(), &error)) << error;
  ASSERT_TRUE(hr::AppendCredentialFile(path, Alice(), &error)) << error;
  std::vector<char> pathText(path.begin(), path.end());
  pathText.push_back('\0');

  std::vector<std::string> wanted;
  {
    QSecCredential* c = GetCredential(pathText.data(), 0x2345, 7, 0);
    ASSERT_NE(nullptr, c);
    wanted = Describe(c);
    QSecFreeCredential(c);
  }

  const int files = reltest::OpenFileCount();
  QSecCredential* got = nullptr;
  BothModes([&] { got = GetCredential(pathText.data(), 0x2345, 7, 0); },
            [&](const Step& step) {
              SCOPED_TRACE(Describe(step));
              // Out of memory reads as "no credential": null, never another user's credential.
              if (step.fired == 0) {
                EXPECT_NE(nullptr, got);
              }
              if (got != nullptr) {
                EXPECT_EQ(wanted, Describe(got));
                QSecFreeCredential(got);
                got = nullptr;
              }
              // The file is closed on every way out.
              EXPECT_EQ(files, reltest::OpenFileCount());
            });
}

// ---- Cookie ingest and Cookie header building -----------------------------------------------

constexpr char kHost[] = "docs.example.com";
constexpr char kReqPath[] = "/a/b";
constexpr char kBlock[] =
    "HTTP/1.1 200 OK\r\n"
    "Set-Cookie: s1=v1; Path=/\r\n"
    "Set-Cookie: s2=v2; Path=/a\r\n"
    "Set-Cookie: s3=v3; Domain=example.com; Path=/\r\n"
    "Set-Cookie: s4=v4; Path=/a/b; Secure\r\n"
    "Set-Cookie: s5=v5; Domain=docs.example.com; Path=/x\r\n"
    "Set-Cookie: s6=v6; Max-Age=3600\r\n"
    "Set-Cookie: s7=v7; Domain=.example.com; Path=/a/b/c\r\n"
    "\r\n";

// Request URLs whose selections differ: path, sub-domain, TLS.
struct Request {
  const char* host;
  const char* path;
  uint8_t tls;
};
constexpr Request kRequests[] = {
    {"docs.example.com", "/a/b/c/d", 0},
    {"docs.example.com", "/a/b/c/d", 1},
    {"www.example.com", "/", 0},
    {"docs.example.com", "/x/y", 0},
};

// Everything one store answers: per request, the parser's header and the store's bounded one.
struct Headers {
  std::vector<std::set<std::string>> parser;
  std::vector<std::set<std::string>> store;
  std::vector<int16_t> parserStatus;
  bool malformed = false;
};

Headers BuildAll(CHTTPParser* parser, CCookieTree* store) {
  Headers h;
  for (const Request& r : kRequests) {
    unsigned char* text = nullptr;
    const int16_t status =
        parser->GetCookieReqHeader(nullptr, U(r.host), U(r.path), store, &text, r.tls);
    {
      reltest::NotCounted bookkeeping;
      h.parserStatus.push_back(status);
      h.parser.push_back(reltest::CookiePairs(text, &h.malformed));
    }
    QosHeapFree(nullptr, text);
    text = nullptr;
    store->BuildCookieHeader(nullptr, U(r.host), U(r.path), r.tls, &text);
    {
      reltest::NotCounted bookkeeping;
      h.store.push_back(reltest::CookiePairs(text, &h.malformed));
    }
    QosHeapFree(nullptr, text);
  }
  return h;
}

bool Subset(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& s : a) {
    if (b.count(s) == 0) return false;
  }
  return true;
}

TEST_F(TortureTest, CookieIngestAndHeaderBuilding) {
  Headers full;
  {
    CStringsTree strings;
    ASSERT_EQ(kSecOk, strings.Init(nullptr));
    CCookieTree store;
    ASSERT_EQ(kSecOk, store.Init(nullptr));
    CHTTPParser parser;
    parser.Init(nullptr, &strings);
    ASSERT_EQ(kSecOk,
              parser.GetCookiesFromResp(nullptr, U(kBlock), U(kHost), U(kReqPath), &store, 0));
    full = BuildAll(&parser, &store);
    ASSERT_FALSE(full.malformed);
    ASSERT_GE(full.parser[0].size(), 4u) << "the block must select several cookies";
  }

  // One step: a fresh repository strings tree and store; ingest; build every header. All with
  // the countdown running. The check then ingests the same block again normally into the same
  // objects: a store that lost an allocation half way must take the cookies and answer as one
  // that never did.
  struct World {
    CStringsTree strings;
    CCookieTree store;
    CHTTPParser parser;
    int16_t stringsInit = -1, storeInit = -1, ingest = -1;
    Headers headers;
  };
  std::unique_ptr<World> w;
  BothModes(
      [&] {
        w.reset(new (std::nothrow) World());
        if (w == nullptr) return;
        w->stringsInit = w->strings.Init(nullptr);
        w->storeInit = w->store.Init(nullptr);
        if (w->stringsInit != kSecOk || w->storeInit != kSecOk) return;
        w->parser.Init(nullptr, &w->strings);
        w->ingest =
            w->parser.GetCookiesFromResp(nullptr, U(kBlock), U(kHost), U(kReqPath), &w->store, 0);
        Headers built = BuildAll(&w->parser, &w->store);
        reltest::NotCounted bookkeeping;
        w->headers = std::move(built);
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        if (w == nullptr) return;  // the objects themselves could not be made
        EXPECT_EQ(kSecOk, w->stringsInit);
        EXPECT_TRUE(w->storeInit == kSecOk || w->storeInit == kSecNoMemory) << w->storeInit;
        if (w->storeInit != kSecOk) {
          w.reset();
          return;
        }
        EXPECT_TRUE(w->ingest == kSecOk || w->ingest == kSecNoMemory) << w->ingest;
        EXPECT_FALSE(w->headers.malformed);
        for (size_t i = 0; i < std::size(kRequests); ++i) {
          SCOPED_TRACE(i);
          EXPECT_TRUE(w->headers.parserStatus[i] == kSecOk ||
                      w->headers.parserStatus[i] == kSecNoMemory);
          EXPECT_TRUE(Subset(w->headers.parser[i], full.parser[i]));
          EXPECT_TRUE(Subset(w->headers.store[i], full.store[i]));
        }
        if (step.fired == 0) {
          EXPECT_EQ(kSecOk, w->ingest);
          EXPECT_EQ(full.parser, w->headers.parser);
          EXPECT_EQ(full.store, w->headers.store);
        }
        EXPECT_EQ(kSecOk, w->parser.GetCookiesFromResp(nullptr, U(kBlock), U(kHost), U(kReqPath),
                                                       &w->store, 0));
        const Headers again = BuildAll(&w->parser, &w->store);
        EXPECT_EQ(full.parser, again.parser);
        EXPECT_EQ(full.store, again.store);
        w.reset();
      });
}

// ---- URL helpers ----------------------------------------------------------------------------

TEST_F(TortureTest, UrlHelpers) {
  // UrlGetHost takes the host part's first ':' as the port's, so it gets a URL without user
  // information; the parser gets the whole form.
  const char* kHostUrl = "HTTP://Docs.Example.com:8080/a/b?q=1";
  const char* kUrl = "HTTP://User:pw@Docs.Example.com:8080/a/b?q=1#f";
  HttpError rc = kHttpOk;
  uint16_t scheme = 0;
  int port = 0;
  unsigned char* host = nullptr;
  int parsed = 0;
  UrlComponents parts{};
  BothModes(
      [&] {
        scheme = 77;
        port = -1;
        host = nullptr;
        rc = UrlGetHost(U(kHostUrl), &scheme, &host, &port);
        parts = UrlComponents{};
        parsed = url_parse(kUrl, &parts);
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        if (rc == kHttpOk) {
          EXPECT_EQ(kUrlSchemeHttp, scheme);
          EXPECT_EQ(8080, port);
          EXPECT_STREQ("Docs.Example.com", reinterpret_cast<char*>(host));
        } else {
          EXPECT_EQ(kHttpErrNoMemory, rc);
          EXPECT_EQ(77, scheme);  // nothing written on failure
          EXPECT_EQ(-1, port);
          EXPECT_EQ(nullptr, host);
        }
        QosHeapFree(nullptr, host);
        if (parsed == 0) {
          EXPECT_STREQ("docs.example.com", parts.host);
          EXPECT_STREQ("/a/b", parts.path);
          EXPECT_EQ(8080, parts.portNumber);
        } else {
          EXPECT_EQ(kSecNoMemory, parsed);
          EXPECT_EQ(nullptr, parts.scheme);
          EXPECT_EQ(nullptr, parts.host);
          EXPECT_EQ(nullptr, parts.path);
        }
        url_free(&parts);
        if (step.fired == 0) {
          EXPECT_TRUE(rc == kHttpOk && parsed == 0);
        }
      });
}

// ---- Redirect list --------------------------------------------------------------------------

TEST_F(TortureTest, RedirectList) {
  const char* kChain[] = {"http://a/1", "http://a/2", "http://a/1", "http://a/3", "http://a/2"};
  const uint8_t kSeen[] = {0, 0, 1, 0, 1};
  struct Outcome {
    int16_t init = -1;
    std::vector<uint8_t> answers;
  };
  std::unique_ptr<CRedirectList> list;
  Outcome got;
  BothModes(
      [&] {
        {
          reltest::NotCounted bookkeeping;
          got = Outcome{};
          got.answers.reserve(std::size(kChain));
        }
        list.reset(new (std::nothrow) CRedirectList());
        if (list == nullptr) return;
        got.init = list->Init(nullptr);
        if (got.init != kSecOk) return;
        for (const char* url : kChain) got.answers.push_back(list->IsCircular(nullptr, U(url)));
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        if (list == nullptr) return;
        if (got.init != kSecOk) {
          EXPECT_EQ(kSecNoMemory, got.init);
          list.reset();
          return;
        }
        // A URL that could not be remembered is not recognised later; a URL is never called
        // circular before it was seen.
        for (size_t i = 0; i < got.answers.size(); ++i) EXPECT_LE(got.answers[i], kSeen[i]) << i;
        if (step.fired == 0) {
          EXPECT_EQ(std::vector<uint8_t>(std::begin(kSeen), std::end(kSeen)), got.answers);
        }
        // The list keeps working: a new URL, then the same again.
        EXPECT_EQ(0, list->IsCircular(nullptr, U("http://a/new")));
        EXPECT_EQ(1, list->IsCircular(nullptr, U("http://a/new")));
        list.reset();
      });
}

// ---- Access cache ---------------------------------------------------------------------------

TEST_F(TortureTest, AccessCacheNeverGrantsUnderMemoryFailure) {
  constexpr int kUrls = 12;
  std::vector<std::string> urls;
  for (int i = 0; i < kUrls; ++i) urls.push_back("http://docs/d" + std::to_string(i));
  auto allowed = [](int i) { return i % 3 != 0; };

  struct World {
    CACLTree acl;
    CMemoryCache cache;
    int16_t aclInit = -1, cacheInit = -1;
    std::vector<int16_t> added;
    std::vector<int> answers;
  };
  std::unique_ptr<World> w;
  BothModes(
      [&] {
        w.reset(new (std::nothrow) World());
        if (w == nullptr) return;
        {
          reltest::NotCounted bookkeeping;
          w->added.reserve(kUrls);
          w->answers.reserve(kUrls);
        }
        w->aclInit = w->acl.Init(nullptr);
        if (w->aclInit != kSecOk) return;
        w->cacheInit = w->cache.Init(nullptr, &w->acl, 3600, 0);
        if (w->cacheInit != kSecOk) return;
        for (int i = 0; i < kUrls; ++i) {
          w->added.push_back(
              w->cache.AddEntry(nullptr, sechttp::kCacheKeyUrl, U(urls[i]), allowed(i) ? 1 : 0));
        }
        for (int i = 0; i < kUrls; ++i) {
          w->answers.push_back(w->cache.HasAccess(nullptr, sechttp::kCacheKeyUrl, U(urls[i])));
        }
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        if (w == nullptr) return;
        EXPECT_EQ(kSecOk, w->aclInit);
        if (w->aclInit != kSecOk || w->cacheInit != kSecOk) {
          EXPECT_TRUE(w->cacheInit == kSecNoMemory || w->aclInit != kSecOk) << w->cacheInit;
          w.reset();
          return;
        }
        for (size_t i = 0; i < w->answers.size(); ++i) {
          SCOPED_TRACE(urls[i]);
          EXPECT_TRUE(w->added[i] == kSecOk || w->added[i] == kSecNoMemory ||
                      w->added[i] == kSecBadArgument)
              << w->added[i];
          // Either the recorded answer or nothing: a lost allocation never turns a denial into
          // an allowance.
          const int want =
              allowed(static_cast<int>(i)) ? sechttp::kCacheAllowed : sechttp::kCacheDenied;
          EXPECT_TRUE(w->answers[i] == want || w->answers[i] == sechttp::kCacheEmpty)
              << w->answers[i];
          if (w->added[i] != kSecOk) {
            EXPECT_EQ(sechttp::kCacheEmpty, w->answers[i]);
          }
          if (step.fired == 0) {
            EXPECT_EQ(want, w->answers[i]);
          }
        }
        // The cache keeps working for every URL.
        for (int i = 0; i < kUrls; ++i) {
          EXPECT_EQ(kSecOk, w->cache.AddEntry(nullptr, sechttp::kCacheKeyUrl, U(urls[i]),
                                              allowed(i) ? 1 : 0));
          EXPECT_EQ(allowed(i) ? sechttp::kCacheAllowed : sechttp::kCacheDenied,
                    w->cache.HasAccess(nullptr, sechttp::kCacheKeyUrl, U(urls[i])));
        }
        w.reset();
      });
}

// ---- Authentication's store and cache -----------------------------------------------------

// Front-end log lines of the torturing thread, kept without counting their own allocations.
struct FrontLines {
  std::vector<std::string> texts;
  static void Capture(void* ctx, const QDiagEntry* e) {
    if (strcmp(e->unit, "ugw_sec") != 0) return;
    reltest::NotCounted bookkeeping;
    static_cast<FrontLines*>(ctx)->texts.push_back(e->text);
  }
  int Count(const std::string& text) const {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
  }
};

// A cookie store or an access cache that cannot be made, or cannot be set up, is reported with
// its reason and left out; the user is set up all the same. A repository without login URL, so
// that authentication sends nothing.
TEST_F(TortureTest, AuthenticationReportsAStoreOrCacheItCouldNotMake) {
  CACLTree acl;
  ASSERT_EQ(kSecOk, acl.Init(nullptr));
  QgwHttpReposAppData repos{};
  repos.keepCookies = 1;
  repos.aclTree = &acl;
  QSecModuleBinding binding{};
  binding.reposData = &repos;
  reltest::HostCredential cred;
  cred.Text(kCredItemUser, "alice").Text(kCredItemPassword, "pw").Bind(&binding);
  FrontLines lines;
  lines.texts.reserve(16);
  QDiagSetCapture(&FrontLines::Capture, &lines);
  QSecCertificate* cert = nullptr;
  int rc = 1;
  BothModes(
      [&] {
        cert = nullptr;
        lines.texts.clear();
        rc = httpAuthenticate(cred.get(), &cert);
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        EXPECT_TRUE(rc == kSecOk || rc == kSecNoMemory) << rc;
        if (rc == kSecOk) {
          ASSERT_NE(nullptr, cert);
          EXPECT_EQ(cert->data->cookieTree == nullptr ? 1 : 0,
                    lines.Count("Could not initialize Cookie Tree"));
          EXPECT_EQ(cert->data->memCache == nullptr ? 1 : 0,
                    lines.Count("Could not initialize memory cache"));
          if (step.fired == 0) {
            EXPECT_NE(nullptr, cert->data->cookieTree);
            EXPECT_NE(nullptr, cert->data->memCache);
          }
        }
        QSecAcObject release = {kAcObjectCertificate, 1, &cert};
        if (cert != nullptr) {
          EXPECT_EQ(kSecOk, httpReleaseObject(&release));
        }
      });
}

}  // namespace
