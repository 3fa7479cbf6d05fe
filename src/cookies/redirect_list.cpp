// Redirect loop detection: a chain is circular at the first URL met a second time. URLs are
// compared as exact texts; no normalisation is applied.
#include "cookies/redirect_list.h"

#include <new>

#include "base/report.h"
#include "containers/strings_tree.h"

CRedirectList::CRedirectList() : urlTree(nullptr) {}

CRedirectList::~CRedirectList() { delete urlTree; }

int16_t CRedirectList::Init(AppDataStruct* app) {
  urlTree = new (std::nothrow) CStringsTree();
  if (urlTree == nullptr) return kSecNoMemory;
  int16_t status = urlTree->Init(app);
  if (status != kSecOk) {
    sechttp::Report(app, kMsgClassFailure, kLogLevelFailure, sechttp::kUnitEngine, __LINE__,
                    "Could not initialize URL tree for redirect");
  }
  return status;
}

uint8_t CRedirectList::IsCircular(AppDataStruct* app, const unsigned char* url) {
  if (url == nullptr || urlTree == nullptr) return 0;
  if (urlTree->GetString(app, url) == nullptr) {
    // When the copy cannot be made the URL is simply not remembered.
    urlTree->AddString(app, url);
    return 0;
  }
  if (sechttp::TraceEnabled(app)) {
    sechttp::ReportF(app, kMsgClassTrace, kLogLevelDetail, sechttp::kUnitEngine, __LINE__,
                     "Circular link detected for: %s", reinterpret_cast<const char*>(url));
  }
  return 1;
}
