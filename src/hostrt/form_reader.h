// The HTML form reader of the form login: reads a login page's bytes (bounded) into its forms,
// each with its action, method and the controls a press of its first submit button would send,
// and chooses the login form among them. The page is the server's text, so every byte of it may
// be hostile; the HTML5 parser is gumbo, fed only pages whose tags were counted within a bound
// and held to a bound of memory, which keeps its work bounded.
//
// Thread-safe: no shared state. Borrows the page for the call only; the forms it fills own
// their texts, which hold what the page held (anti-forgery tokens, preset values) and are wiped
// when freed.
#ifndef SECHTTP_HOSTRT_FORM_READER_H_
#define SECHTTP_HOSTRT_FORM_READER_H_

#include <stddef.h>

#include <vector>

#include "host/host_services.h"
#include "hostrt/secret_string.h"

namespace sechttp::hostrt {

// Page bytes read: ten times what the login pages of common intranet applications and single
// sign-on front ends weigh (20 to 50 KiB with inline scripts and styles), while bounding what
// one login holds in memory.
inline constexpr size_t kMaxFormPageBytes = 512 * 1024;
// Forms on one page: a login page holds one to three (login, search, language choice); a portal
// page with a form per widget stays well below it.
inline constexpr size_t kMaxPageForms = 64;
// Controls of one form that go into its data (checked boxes and the selected options of a
// multiple select each count): login forms post a handful, large administration forms a few
// dozen.
inline constexpr size_t kMaxFormControls = 256;
// Bytes of a control's name, or of a form's id or name: names are identifiers; 4 KiB is
// generous for even generated ones.
inline constexpr size_t kMaxFormNameBytes = 4 * 1024;
// Bytes of a control's value: hidden fields carry the page's state (ASP.NET's __VIEWSTATE runs
// to tens of KiB on busy pages), so values get more room than names.
inline constexpr size_t kMaxFormValueBytes = 64 * 1024;
// Bytes of a form's action (a URL): eight times the 1 KiB that common URLs stay under, and the
// 8 KiB request line common servers accept.
inline constexpr size_t kMaxFormActionBytes = 8 * 1024;
// Tags on one page (start and end tags, as CountPageTags counts them): sixteen times the 500 of
// a common login page. The HTML parser's time grows with the depth of open elements times the
// text that follows, so this bound is what keeps the most hostile nesting near a second.
inline constexpr size_t kMaxPageTags = 8 * 1024;
// Bytes the HTML parser may hold at once while it reads one page: ten times the 3 MiB a page
// of ordinary markup at both bounds above takes, far below what the formatting elements a
// hostile page makes the parser reopen around each run of text would claim.
inline constexpr size_t kMaxParserBytes = 32 * 1024 * 1024;

enum class FormMethod { kGet, kPost };

// What kind of control a form data entry comes from.
enum class ControlKind {
  kText,      // an input of a text-like type (text, email, number, an unknown type...)
  kPassword,  // <input type=password>
  kHidden,    // <input type=hidden>
  kChecked,   // a checked checkbox or radio button ("on" when it has no value)
  kSelect,    // a selected option of a <select>
  kTextarea,  // a <textarea>'s text
  kSubmit,    // the form's first submit button, when it has a name
};

// One entry of a form's data: a successful control, its name and value as the page gives them
// (entities decoded, UTF-8).
struct FormControl {
  SecretString name;
  SecretString value;
  ControlKind kind = ControlKind::kText;
};

struct HtmlForm {
  SecretString id;
  SecretString name;
  // The action as written (blanks around it dropped), "" when absent or empty: the page itself.
  // The first submit button's formaction, when it has one, stands in for it.
  SecretString action;
  // POST for method=post (any case), GET otherwise; the first submit button's formmethod wins.
  FormMethod method = FormMethod::kGet;
  bool hasPassword = false;  // the form owns an <input type=password>, named or not
  // The controls that go into the form's data, in document order: inputs with a name and
  // their value (checkboxes and radios only when checked; submit, image, button, reset and file
  // inputs left out), the first submit button if it is named, each selected option of a select
  // (a single select without one: its first option that is not disabled), textareas. Disabled
  // controls, controls inside a disabled fieldset (outside its first legend) and inside a
  // <template> are left out.
  std::vector<FormControl> controls;

  // The first control named `name`, or null.
  const FormControl* Find(const char* name) const;
  FormControl* Find(const char* name);
};

// The tags `html[0, size)` may hold: every '<' followed by an ASCII letter (a start tag could
// begin there) and every "</" followed by one (an end tag could), whatever surrounds them. Each
// tag the HTML tokenizer reads begins at one of them, so the count is never below the tags the
// parser builds elements from; text that looks like tags (in scripts, comments, attribute
// values) counts too.
struct PageTags {
  size_t starts = 0;
  size_t ends = 0;
  size_t total() const { return starts + ends; }
};
SECHTTP_HOST_API PageTags CountPageTags(const char* html, size_t size) noexcept;

enum class FormReadStatus {
  kOk,
  kTooLarge,  // the page is over a bound: FormReadResult says which
  kNoMemory,
};

struct FormReadResult {
  FormReadStatus status = FormReadStatus::kOk;
  // kTooLarge: what went over its bound, in words ("page bytes", "page tags", "parser bytes",
  // "forms on the page", "controls of a form", "control name bytes", "control value bytes",
  // "form action bytes", "form id or name bytes"), a static text; null otherwise.
  const char* bound = nullptr;
  size_t limit = 0;  // kTooLarge: the bound itself
  // What the page held, for tests and the fuzz target: its tags (CountPageTags), and the
  // elements of the parsed tree that a tag of the page made (not those the parser implied,
  // reconstructed or cloned), 0 when it was not parsed.
  PageTags tags;
  size_t tagElements = 0;
  size_t parserBytes = 0;  // the most bytes the parser held at once
};

// Reads `html[0, size)` into *forms (cleared first), in document order. A control belongs to the
// form its `form` attribute names by id, else to the form it lies in; a control the parser put
// outside every form although it stands between a form's start tag and its end tag (a form
// written around table rows, as old pages do) belongs to that form, as a browser's form pointer
// makes it. A form's id and name are kept as written. Malformed HTML reads as a browser reads
// it. Needs no terminator and reads no byte at or past html + size.
//
// kTooLarge when the page is over kMaxFormPageBytes or kMaxPageTags (both decided before it is
// parsed), when the parser would hold more than kMaxParserBytes, or holds more than kMaxPageForms
// forms, a form more than kMaxFormControls controls, or a name, value or action over its bound;
// kNoMemory when the parser or a text could not get memory. *forms is empty after a failure.
// REQUIRES: forms is not null; html is not null when size > 0.
SECHTTP_HOST_API FormReadResult ReadForms(const char* html, size_t size,
                                          std::vector<HtmlForm>* forms) noexcept;
// As ReadForms, with the parser held to `maxParserBytes` instead of kMaxParserBytes (tests).
SECHTTP_HOST_API FormReadResult ReadForms(const char* html, size_t size,
                                          std::vector<HtmlForm>* forms,
                                          size_t maxParserBytes) noexcept;

// The login form among `forms`: the first whose id, else the first whose name, is `formName`
// (exact bytes) when formName is neither null nor ""; otherwise the first form with a password
// input, else the first form. Null when there is none.
SECHTTP_HOST_API const HtmlForm* ChooseForm(const std::vector<HtmlForm>& forms,
                                            const char* formName) noexcept;

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_FORM_READER_H_
