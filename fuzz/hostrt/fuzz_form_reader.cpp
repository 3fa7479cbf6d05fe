// Fuzz target for the login form reader (ReadForms, ChooseForm, CountPageTags), which reads the
// login page and the answers of any server a form login reaches. Besides memory errors (the
// page is an exact-size copy without a terminator) it checks what the form login relies on:
// - every tree element a tag of the page made was counted by CountPageTags (the count that
//   keeps hostile pages from the parser never falls below what the parser builds from);
// - a page read whole keeps to every bound: forms, controls per form, name, value and action
//   bytes, and every control has a name;
// - a page over a bound leaves no form, and names a bound with its value;
// - the login form is chosen among the forms read: none only for a page without forms, one
//   with a password input whenever there is one, and a form found by its id has it;
// - reading is deterministic: the same page reads the same.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "hostrt/form_reader.h"

namespace {

using sechttp::hostrt::ChooseForm;
using sechttp::hostrt::FormControl;
using sechttp::hostrt::FormReadResult;
using sechttp::hostrt::FormReadStatus;
using sechttp::hostrt::HtmlForm;

void Check(bool ok) {
  if (!ok) abort();
}

std::string Flatten(const std::vector<HtmlForm>& forms) {
  std::string out;
  for (const HtmlForm& f : forms) {
    out.append(f.id.data(), f.id.size()).push_back('\1');
    out.append(f.name.data(), f.name.size()).push_back('\1');
    out.append(f.action.data(), f.action.size()).push_back('\1');
    out.push_back(f.method == sechttp::hostrt::FormMethod::kPost ? 'P' : 'G');
    out.push_back(f.hasPassword ? 'p' : '-');
    for (const FormControl& c : f.controls) {
      out.append(c.name.data(), c.name.size()).push_back('\2');
      out.append(c.value.data(), c.value.size()).push_back('\2');
      out.push_back(static_cast<char>('0' + static_cast<int>(c.kind)));
    }
    out.push_back('\3');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> page(new char[size == 0 ? 1 : size]);
  if (size > 0) memcpy(page.get(), data, size);
  std::vector<HtmlForm> forms;
  const FormReadResult r = sechttp::hostrt::ReadForms(page.get(), size, &forms);
  Check(r.status != FormReadStatus::kNoMemory);

  if (r.status == FormReadStatus::kTooLarge) {
    Check(forms.empty());
    Check(r.bound != nullptr && r.limit > 0);
    return 0;
  }
  Check(r.bound == nullptr);
  Check(r.tags.total() <= sechttp::hostrt::kMaxPageTags);
  Check(r.tagElements <= r.tags.starts);
  const sechttp::hostrt::PageTags again = sechttp::hostrt::CountPageTags(page.get(), size);
  Check(again.starts == r.tags.starts && again.ends == r.tags.ends);

  Check(forms.size() <= sechttp::hostrt::kMaxPageForms);
  bool anyPassword = false;
  for (const HtmlForm& f : forms) {
    anyPassword = anyPassword || f.hasPassword;
    Check(f.id.size() <= sechttp::hostrt::kMaxFormNameBytes);
    Check(f.name.size() <= sechttp::hostrt::kMaxFormNameBytes);
    Check(f.action.size() <= sechttp::hostrt::kMaxFormActionBytes);
    Check(f.controls.size() <= sechttp::hostrt::kMaxFormControls);
    for (const FormControl& c : f.controls) {
      Check(!c.name.empty() && c.name.size() <= sechttp::hostrt::kMaxFormNameBytes);
      Check(c.value.size() <= sechttp::hostrt::kMaxFormValueBytes);
    }
  }

  const HtmlForm* chosen = ChooseForm(forms, nullptr);
  Check((chosen == nullptr) == forms.empty());
  if (anyPassword) Check(chosen->hasPassword);
  for (const HtmlForm& f : forms) {
    // Ids and names are texts of the page; one with a NUL is not a name a configuration gives.
    if (f.id.empty() || strlen(f.id.c_str()) != f.id.size()) continue;
    const HtmlForm* byId = ChooseForm(forms, f.id.c_str());
    Check(byId != nullptr && byId->id == f.id);
  }

  std::vector<HtmlForm> second;
  const FormReadResult r2 = sechttp::hostrt::ReadForms(page.get(), size, &second);
  Check(r2.status == r.status && r2.tagElements == r.tagElements);
  Check(Flatten(second) == Flatten(forms));
  return 0;
}
