// The form reader: a tag-counting pre-scan, the HTML5 parser, then a walk of its tree.
//
// The pre-scan exists because gumbo's time is not linear on hostile pages: every character of
// text under open formatting elements searches the stack of open elements, so 512 KiB of text
// under thousands of nested <b> takes seconds. Its work follows the tags a page holds, so the
// tags are counted first (CountPageTags, a tokenizer of the HTML tokenizer's own states for
// tags, comments and script text) and a page over kMaxPageTags is never handed to the parser.
// Where the counting tokenizer cannot know what the parser will do (the text of style, title or
// textarea, a script inside svg), it reads the bytes as markup: it may count tags the parser
// sees as text, never the other way round.
//
// The parser cannot report a failed allocation: it uses whatever its allocator hands back. Its
// allocator here takes blocks from the system with a header linking each into the parse's own
// list; when one cannot be had, it jumps back to where the parse started (no C++ frame with a
// destructor lies in between), and every block still in the list is released. The same list
// releases the whole tree once the forms are read, without the parser's recursive walk, and
// every block is wiped as it goes: the tree holds the page's tokens.
#include "hostrt/form_reader.h"

#include <gumbo.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "qos/qos_fault.h"

namespace sechttp::hostrt {
namespace {

// ---- The counting tokenizer -------------------------------------------------------------------

constexpr size_t kNpos = static_cast<size_t>(-1);

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// HTML's whitespace. A CR counts too: the input stream turns it into a line feed.
bool IsHtmlSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Tag names the pre-scan acts on, all short: a name is kept lower-cased up to this length
// (a longer one matches none of them).
constexpr size_t kShortName = 16;

struct ScannedTag {
  size_t end = kNpos;  // index after the closing '>'; kNpos: the page ended inside the tag
  char name[kShortName + 1] = {0};
  size_t nameLength = 0;
  bool selfClosing = false;
  bool bare = false;  // '>' right after the name: no blank, attribute or '/'

  bool Is(const char* n) const {
    size_t len = strlen(n);
    return len == nameLength && memcmp(name, n, len) == 0;
  }
};

// Reads a tag from its name at html[p] to its '>', through the tokenizer's attribute states: a
// quote opens a value only right after '=' (blanks allowed), and '>' inside a quoted value
// ends nothing.
ScannedTag ScanTag(const char* html, size_t size, size_t p) {
  ScannedTag tag;
  enum State {
    kName,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeValue,
    kDoubleQuoted,
    kSingleQuoted,
    kUnquoted,
    kAfterQuoted,
    kSelfClosingStart,
  } state = kName;
  for (size_t i = p; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(html[i]);
    switch (state) {
      case kName:
        if (IsHtmlSpace(c)) {
          state = kBeforeAttrName;
        } else if (c == '/') {
          state = kSelfClosingStart;
        } else if (c == '>') {
          tag.end = i + 1;
          tag.bare = true;
          return tag;
        } else {
          if (tag.nameLength < kShortName) tag.name[tag.nameLength] = Lower(static_cast<char>(c));
          ++tag.nameLength;
        }
        break;
      case kBeforeAttrName:
        if (IsHtmlSpace(c)) break;
        if (c == '/') {
          state = kSelfClosingStart;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        } else {
          state = kAttrName;
        }
        break;
      case kAttrName:
        if (IsHtmlSpace(c)) {
          state = kAfterAttrName;
        } else if (c == '/') {
          state = kSelfClosingStart;
        } else if (c == '=') {
          state = kBeforeValue;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        }
        break;
      case kAfterAttrName:
        if (IsHtmlSpace(c)) break;
        if (c == '/') {
          state = kSelfClosingStart;
        } else if (c == '=') {
          state = kBeforeValue;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        } else {
          state = kAttrName;
        }
        break;
      case kBeforeValue:
        if (IsHtmlSpace(c)) break;
        if (c == '"') {
          state = kDoubleQuoted;
        } else if (c == '\'') {
          state = kSingleQuoted;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        } else {
          state = kUnquoted;
        }
        break;
      case kDoubleQuoted:
        if (c == '"') state = kAfterQuoted;
        break;
      case kSingleQuoted:
        if (c == '\'') state = kAfterQuoted;
        break;
      case kUnquoted:
        if (IsHtmlSpace(c)) {
          state = kBeforeAttrName;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        }
        break;
      case kAfterQuoted:
        if (IsHtmlSpace(c)) {
          state = kBeforeAttrName;
        } else if (c == '/') {
          state = kSelfClosingStart;
        } else if (c == '>') {
          tag.end = i + 1;
          return tag;
        } else {
          state = kAttrName;  // a missing blank: the byte starts the next name
        }
        break;
      case kSelfClosingStart:
        if (c == '>') {
          tag.selfClosing = true;
          tag.end = i + 1;
          return tag;
        }
        // Read again as the start of an attribute name.
        if (IsHtmlSpace(c)) {
          state = kBeforeAttrName;
        } else if (c != '/') {
          state = kAttrName;
        }
        break;
    }
  }
  return tag;
}

// Index after the comment whose "<!--" ends at html[p], by the comment states: "-->", "--!>",
// and the abrupt "<!-->" and "<!--->" end it; the page's end does too.
size_t SkipComment(const char* html, size_t size, size_t p) {
  enum { kStart, kStartDash, kComment, kEndDash, kEnd, kEndBang } state = kStart;
  for (size_t i = p; i < size; ++i) {
    const char c = html[i];
    switch (state) {
      case kStart:
        state = c == '-' ? kStartDash : kComment;
        if (c == '>') return i + 1;
        break;
      case kStartDash:
        if (c == '-') {
          state = kEnd;
        } else if (c == '>') {
          return i + 1;
        } else {
          state = kComment;
        }
        break;
      case kComment:
        if (c == '-') state = kEndDash;
        break;
      case kEndDash:
        state = c == '-' ? kEnd : kComment;
        break;
      case kEnd:
        if (c == '>') return i + 1;
        if (c == '!') {
          state = kEndBang;
        } else if (c != '-') {
          state = kComment;
        }
        break;
      case kEndBang:
        if (c == '-') {
          state = kEndDash;
        } else if (c == '>') {
          return i + 1;
        } else {
          state = kComment;
        }
        break;
    }
  }
  return size;
}

// Index after the first '>' at or after p, or the page's end: a bogus comment or a doctype.
size_t SkipToGreater(const char* html, size_t size, size_t p) {
  if (p >= size) return size;
  const void* gt = memchr(html + p, '>', size - p);
  return gt == nullptr ? size : static_cast<size_t>(static_cast<const char*>(gt) - html) + 1;
}

// Index of the "</script" that ends the script text starting at p (followed by a blank, '/' or
// '>'), or the page's end. The parser may read on past it (an escaped "<!--<script>" inside
// the text), never stop before it.
size_t SkipScriptText(const char* html, size_t size, size_t p) {
  static const char kEnd[] = "</script";
  const size_t n = sizeof kEnd - 1;
  for (size_t i = p; i + n < size; ++i) {
    if (html[i] != '<') continue;
    bool match = true;
    for (size_t k = 1; k < n && match; ++k) match = Lower(html[i + k]) == kEnd[k];
    if (!match) continue;
    const unsigned char after = static_cast<unsigned char>(html[i + n]);
    if (IsHtmlSpace(after) || after == '/' || after == '>') return i;
  }
  return size;
}

// Elements whose text the parser may read as text (RCDATA, RAWTEXT) or, depending on where
// they stand, as markup. While one of them is open as far as the pre-scan can tell, no script
// text is skipped: a "<script" inside them may be text to the parser.
const char* const kMaybeRawText[] = {"style",   "title",    "textarea", "xmp",      "iframe",
                                     "noembed", "noframes", "noscript", "plaintext"};
constexpr size_t kMaybeRawCount = sizeof kMaybeRawText / sizeof kMaybeRawText[0];

// Elements of svg and math whose content the parser reads as HTML (integration points), where
// an svg or math end tag may be ignored.
bool IsIntegrationPoint(const ScannedTag& tag) {
  for (const char* n :
       {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"}) {
    if (tag.Is(n)) return true;
  }
  return false;
}

int MaybeRawIndex(const ScannedTag& tag) {
  for (size_t k = 0; k < kMaybeRawCount; ++k) {
    if (tag.Is(kMaybeRawText[k])) return static_cast<int>(k);
  }
  return -1;
}

// ---- The parser's allocator -------------------------------------------------------------------

struct Block {
  Block* prev;
  Block* next;
  size_t size;
};
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kBlockHeader = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;

// Every block of one parse, and where to go when the system has no more.
struct ParserHeap {
  Block head;  // sentinel of the circular list
  jmp_buf escape;

  ParserHeap() { head.prev = head.next = &head; }
  ~ParserHeap() { ReleaseAll(); }
  ParserHeap(const ParserHeap&) = delete;
  ParserHeap& operator=(const ParserHeap&) = delete;

  void ReleaseAll() {
    Block* b = head.next;
    while (b != &head) {
      Block* next = b->next;
      explicit_bzero(b, kBlockHeader + b->size);
      free(b);
      b = next;
    }
    head.prev = head.next = &head;
  }
};

void* ParserAllocate(void* user, size_t n) {
  auto* heap = static_cast<ParserHeap*>(user);
  void* raw = nullptr;
  if (!QosFaultShouldFail() && n <= SIZE_MAX - kBlockHeader) raw = malloc(kBlockHeader + n);
  if (raw == nullptr) longjmp(heap->escape, 1);
  Block* b = static_cast<Block*>(raw);
  b->size = n;
  b->prev = &heap->head;
  b->next = heap->head.next;
  heap->head.next->prev = b;
  heap->head.next = b;
  return static_cast<char*>(raw) + kBlockHeader;
}

void ParserRelease(void*, void* p) {
  if (p == nullptr) return;
  Block* b = reinterpret_cast<Block*>(static_cast<char*>(p) - kBlockHeader);
  b->prev->next = b->next;
  b->next->prev = b->prev;
  explicit_bzero(b, kBlockHeader + b->size);
  free(b);
}

// The parse, or null when an allocation failed. Nothing here has a destructor for the jump to
// skip.
GumboOutput* ParseEscaping(ParserHeap* heap, const GumboOptions* options, const char* html,
                           size_t size) {
  if (setjmp(heap->escape) != 0) return nullptr;
  return gumbo_parse_with_options(options, html, size);
}

// ---- The walk ---------------------------------------------------------------------------------

// Thrown inside the walk when the page is over a bound; caught in ReadForms.
struct OverBound {
  const char* bound;
  size_t limit;
};

const char* Attr(const GumboNode* node, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a != nullptr ? a->value : nullptr;
}

bool HasAttr(const GumboNode* node, const char* name) { return Attr(node, name) != nullptr; }

bool IsElement(const GumboNode* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

bool EqualsNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
  }
  return *a == *b;
}

// An action or formaction without the blanks around it (a URL parser drops them too).
void AssignAction(const char* action, SecretString* out) {
  const char* b = action;
  const char* e = action + strlen(action);
  while (b < e && IsHtmlSpace(static_cast<unsigned char>(*b))) ++b;
  while (e > b && IsHtmlSpace(static_cast<unsigned char>(e[-1]))) --e;
  if (static_cast<size_t>(e - b) > kMaxFormActionBytes) {
    throw OverBound{"form action bytes", kMaxFormActionBytes};
  }
  out->assign(b, e);
}

// Whether an element made from a tag of the page (not one the parser implied, reconstructed,
// cloned, or made from an end tag).
bool FromPageTag(const GumboNode* node) {
  constexpr unsigned kMade = GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_IMPLIED |
                             GUMBO_INSERTION_CONVERTED_FROM_END_TAG | GUMBO_INSERTION_FROM_ISINDEX |
                             GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                             GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
  return (node->parse_flags & kMade) == 0;
}

// The page's forms as they are built, beside what only the walk needs.
struct FormSlot {
  const GumboNode* node;
  size_t closeOffset;  // where the form's end tag stands in the page (the form pointer's reach)
  bool submitterSeen = false;
};

class Walker {
 public:
  Walker(const char* html, size_t size, std::vector<HtmlForm>* forms)
      : html_(html), size_(size), forms_(forms) {}

  // Throws OverBound and std::bad_alloc.
  void Run(const GumboNode* root) {
    CollectForms(root);
    CollectControls(root);
  }
  size_t tagElements() const { return tagElements_; }

 private:
  template <class Visit>
  void Walk(const GumboNode* root, Visit visit);
  void CollectForms(const GumboNode* root);
  void CollectControls(const GumboNode* root);
  int FormById(const char* id) const;
  int FormPointerAt(size_t offset) const;
  int Owner(const GumboNode* node, int ancestor) const;
  void Control(const GumboNode* node, int owner);
  void Input(const GumboNode* node, HtmlForm* form, FormSlot* slot);
  void Button(const GumboNode* node, HtmlForm* form, FormSlot* slot);
  void Select(const GumboNode* node, HtmlForm* form);
  void Textarea(const GumboNode* node, HtmlForm* form);
  void Submitter(const GumboNode* node, HtmlForm* form, FormSlot* slot);
  void Add(HtmlForm* form, const char* name, SecretString value, ControlKind kind);

  const char* html_;
  size_t size_;
  std::vector<HtmlForm>* forms_;
  std::vector<FormSlot> slots_;  // beside forms_, same order
  size_t tagElements_ = 0;
};

// Visits every element in document order with the form it lies in (-1: none) and whether it is
// disabled by a fieldset; `visit` answers whether to go into the element's children. Templates
// are never entered: their content is inert. Iterative, so a deep tree costs no stack.
template <class Visit>
void Walker::Walk(const GumboNode* root, Visit visit) {
  struct Frame {
    const GumboNode* node;
    unsigned next;            // the next child to visit
    int form;                 // the form the children lie in
    bool disabled;            // the children lie in a disabled fieldset
    bool outerDisabled;       // what the fieldset's first legend inherits instead
    const GumboNode* legend;  // that legend, or null
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0, -1, false, false, nullptr});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& children = top.node->v.element.children;
    if (top.next >= children.length) {
      stack.pop_back();
      continue;
    }
    const GumboNode* child = static_cast<const GumboNode*>(children.data[top.next++]);
    if (child->type != GUMBO_NODE_ELEMENT) continue;  // text, comments, and templates
    bool disabled = child == top.legend ? top.outerDisabled : top.disabled;
    int form = top.form;
    if (!visit(child, form, disabled)) continue;
    Frame f{child, 0, form, disabled, disabled, nullptr};
    if (child->v.element.tag == GUMBO_TAG_FORM) {
      for (size_t k = 0; k < slots_.size(); ++k) {
        if (slots_[k].node == child) f.form = static_cast<int>(k);
      }
    } else if (child->v.element.tag == GUMBO_TAG_FIELDSET && HasAttr(child, "disabled")) {
      f.disabled = true;
      const GumboVector& kids = child->v.element.children;
      for (unsigned k = 0; k < kids.length && f.legend == nullptr; ++k) {
        const GumboNode* kid = static_cast<const GumboNode*>(kids.data[k]);
        if (IsElement(kid, GUMBO_TAG_LEGEND)) f.legend = kid;
      }
    }
    stack.push_back(f);
  }
}

void Walker::CollectForms(const GumboNode* root) {
  // Where each "</form" stands: a form's pointer reaches to the first one after its start tag.
  std::vector<size_t> closes;
  static const char kClose[] = "</form";
  const size_t n = sizeof kClose - 1;
  for (size_t i = 0; i + n <= size_; ++i) {
    if (html_[i] != '<') continue;
    bool match = true;
    for (size_t k = 1; k < n && match; ++k) match = Lower(html_[i + k]) == kClose[k];
    if (match) closes.push_back(i);
  }
  Walk(root, [&](const GumboNode* node, int, bool) {
    if (FromPageTag(node)) ++tagElements_;
    if (node->v.element.tag != GUMBO_TAG_FORM) return true;
    if (forms_->size() >= kMaxPageForms) throw OverBound{"forms on the page", kMaxPageForms};
    HtmlForm form;
    const char* id = Attr(node, "id");
    const char* name = Attr(node, "name");
    const char* action = Attr(node, "action");
    const char* method = Attr(node, "method");
    for (const char* text : {id, name}) {
      if (text != nullptr && strlen(text) > kMaxFormNameBytes) {
        throw OverBound{"form id or name bytes", kMaxFormNameBytes};
      }
    }
    if (id != nullptr) form.id.assign(id);
    if (name != nullptr) form.name.assign(name);
    if (action != nullptr) AssignAction(action, &form.action);
    form.method =
        method != nullptr && EqualsNoCase(method, "post") ? FormMethod::kPost : FormMethod::kGet;
    size_t start = node->v.element.start_pos.offset;
    auto close = std::upper_bound(closes.begin(), closes.end(), start);
    forms_->push_back(std::move(form));
    slots_.push_back({node, close != closes.end() ? *close : size_});
    return true;
  });
}

int Walker::FormById(const char* id) const {
  for (size_t k = 0; k < forms_->size(); ++k) {
    if ((*forms_)[k].id == id) return static_cast<int>(k);
  }
  return -1;
}

// The form whose pointer a control at `offset` falls under: the last form that starts before
// it and whose end tag comes after it.
int Walker::FormPointerAt(size_t offset) const {
  for (size_t k = slots_.size(); k-- > 0;) {
    size_t start = slots_[k].node->v.element.start_pos.offset;
    if (start < offset) return offset < slots_[k].closeOffset ? static_cast<int>(k) : -1;
  }
  return -1;
}

int Walker::Owner(const GumboNode* node, int ancestor) const {
  if (const char* id = Attr(node, "form")) {
    // The first element with that id must be a form; FormById sees forms only, which differs
    // only for a page that gives a form's id to another element first.
    return FormById(id);
  }
  if (ancestor >= 0) return ancestor;
  return FormPointerAt(node->v.element.start_pos.offset);
}

void Walker::CollectControls(const GumboNode* root) {
  Walk(root, [&](const GumboNode* node, int form, bool disabled) {
    GumboTag tag = node->v.element.tag;
    bool control = tag == GUMBO_TAG_INPUT || tag == GUMBO_TAG_BUTTON || tag == GUMBO_TAG_SELECT ||
                   tag == GUMBO_TAG_TEXTAREA;
    if (!control) return true;
    if (!disabled && !HasAttr(node, "disabled")) Control(node, Owner(node, form));
    // A select's options are read with it; nothing else inside a control is one.
    return tag != GUMBO_TAG_SELECT;
  });
}

void Walker::Control(const GumboNode* node, int owner) {
  if (owner < 0) return;
  HtmlForm* form = &(*forms_)[static_cast<size_t>(owner)];
  FormSlot* slot = &slots_[static_cast<size_t>(owner)];
  switch (node->v.element.tag) {
    case GUMBO_TAG_INPUT:
      Input(node, form, slot);
      break;
    case GUMBO_TAG_BUTTON:
      Button(node, form, slot);
      break;
    case GUMBO_TAG_SELECT:
      Select(node, form);
      break;
    case GUMBO_TAG_TEXTAREA:
      Textarea(node, form);
      break;
    default:
      break;
  }
}

void Walker::Add(HtmlForm* form, const char* name, SecretString value, ControlKind kind) {
  if (name == nullptr || name[0] == '\0') return;  // a control without a name sends nothing
  size_t nameLength = strlen(name);
  if (nameLength > kMaxFormNameBytes) throw OverBound{"control name bytes", kMaxFormNameBytes};
  if (value.size() > kMaxFormValueBytes) {
    throw OverBound{"control value bytes", kMaxFormValueBytes};
  }
  if (form->controls.size() >= kMaxFormControls) {
    throw OverBound{"controls of a form", kMaxFormControls};
  }
  FormControl c;
  c.name.assign(name, nameLength);
  c.value = std::move(value);
  c.kind = kind;
  form->controls.push_back(std::move(c));
}

// A text with its value attribute's bytes, or "".
SecretString ValueOf(const GumboNode* node) {
  const char* v = Attr(node, "value");
  return v != nullptr ? SecretString(v) : SecretString();
}

void Walker::Submitter(const GumboNode* node, HtmlForm* form, FormSlot* slot) {
  // What a press of the first submit button sends: its formaction and formmethod stand in for
  // the form's.
  slot->submitterSeen = true;
  if (const char* action = Attr(node, "formaction")) AssignAction(action, &form->action);
  if (const char* method = Attr(node, "formmethod")) {
    form->method = EqualsNoCase(method, "post") ? FormMethod::kPost : FormMethod::kGet;
  }
  if (node->v.element.tag != GUMBO_TAG_INPUT || !EqualsNoCase(Attr(node, "type"), "image")) {
    Add(form, Attr(node, "name"), ValueOf(node), ControlKind::kSubmit);
  }
}

void Walker::Input(const GumboNode* node, HtmlForm* form, FormSlot* slot) {
  const char* type = Attr(node, "type");
  if (type == nullptr) type = "text";
  const char* name = Attr(node, "name");
  if (EqualsNoCase(type, "submit") || EqualsNoCase(type, "image")) {
    if (!slot->submitterSeen) Submitter(node, form, slot);
    return;
  }
  if (EqualsNoCase(type, "button") || EqualsNoCase(type, "reset") || EqualsNoCase(type, "file")) {
    return;
  }
  if (EqualsNoCase(type, "checkbox") || EqualsNoCase(type, "radio")) {
    if (!HasAttr(node, "checked")) return;
    const char* v = Attr(node, "value");
    Add(form, name, SecretString(v != nullptr ? v : "on"), ControlKind::kChecked);
    return;
  }
  if (EqualsNoCase(type, "hidden")) {
    Add(form, name, ValueOf(node), ControlKind::kHidden);
    return;
  }
  bool password = EqualsNoCase(type, "password");
  if (password) form->hasPassword = true;
  // The value of a text-like input holds no line break: a browser strips them.
  SecretString value = ValueOf(node);
  value.erase(
      std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }),
      value.end());
  Add(form, name, std::move(value), password ? ControlKind::kPassword : ControlKind::kText);
}

void Walker::Button(const GumboNode* node, HtmlForm* form, FormSlot* slot) {
  const char* type = Attr(node, "type");
  // A missing or unknown type is a submit button.
  bool submit = type == nullptr || !(EqualsNoCase(type, "button") || EqualsNoCase(type, "reset") ||
                                     EqualsNoCase(type, "menu"));
  if (submit && !slot->submitterSeen) Submitter(node, form, slot);
}

// The text of a node's descendants, in order.
void AppendText(const GumboNode* node, SecretString* out) {
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      out->append(n->v.text.text);
      if (out->size() > kMaxFormValueBytes) {
        throw OverBound{"control value bytes", kMaxFormValueBytes};
      }
    } else if (n->type == GUMBO_NODE_ELEMENT) {
      const GumboVector& kids = n->v.element.children;
      for (unsigned k = kids.length; k-- > 0;) {
        stack.push_back(static_cast<const GumboNode*>(kids.data[k]));
      }
    }
  }
}

void Walker::Select(const GumboNode* node, HtmlForm* form) {
  const char* name = Attr(node, "name");
  bool multiple = HasAttr(node, "multiple");
  struct Option {
    const GumboNode* node;
    bool disabled;
    bool selected;
  };
  std::vector<Option> options;
  // Options directly in the select or in one of its optgroups (a disabled group disables its
  // options), in order.
  const GumboVector& kids = node->v.element.children;
  for (unsigned k = 0; k < kids.length; ++k) {
    const GumboNode* kid = static_cast<const GumboNode*>(kids.data[k]);
    if (IsElement(kid, GUMBO_TAG_OPTION)) {
      options.push_back({kid, HasAttr(kid, "disabled"), HasAttr(kid, "selected")});
    } else if (IsElement(kid, GUMBO_TAG_OPTGROUP)) {
      bool groupOff = HasAttr(kid, "disabled");
      const GumboVector& inner = kid->v.element.children;
      for (unsigned j = 0; j < inner.length; ++j) {
        const GumboNode* opt = static_cast<const GumboNode*>(inner.data[j]);
        if (IsElement(opt, GUMBO_TAG_OPTION)) {
          options.push_back({opt, groupOff || HasAttr(opt, "disabled"), HasAttr(opt, "selected")});
        }
      }
    }
  }
  std::vector<const GumboNode*> chosen;
  if (multiple) {
    for (const Option& o : options) {
      if (o.selected && !o.disabled) chosen.push_back(o.node);
    }
  } else {
    // One option is selected: the last one marked so, else the first that is not disabled.
    const Option* pick = nullptr;
    for (const Option& o : options) {
      if (o.selected) pick = &o;
    }
    if (pick == nullptr) {
      for (const Option& o : options) {
        if (!o.disabled) {
          pick = &o;
          break;
        }
      }
    }
    if (pick != nullptr && !pick->disabled) chosen.push_back(pick->node);
  }
  for (const GumboNode* opt : chosen) {
    SecretString value;
    if (const char* v = Attr(opt, "value")) {
      value.assign(v);
    } else {
      // The option's text, blanks stripped at both ends and collapsed inside.
      SecretString text;
      AppendText(opt, &text);
      bool blank = false;
      for (char c : text) {
        if (IsHtmlSpace(static_cast<unsigned char>(c))) {
          blank = !value.empty();
          continue;
        }
        if (blank) value.push_back(' ');
        blank = false;
        value.push_back(c);
      }
    }
    Add(form, name, std::move(value), ControlKind::kSelect);
  }
}

void Walker::Textarea(const GumboNode* node, HtmlForm* form) {
  SecretString value;
  AppendText(node, &value);
  Add(form, Attr(node, "name"), std::move(value), ControlKind::kTextarea);
}

}  // namespace

const FormControl* HtmlForm::Find(const char* name) const {
  for (const FormControl& c : controls) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

FormControl* HtmlForm::Find(const char* name) {
  return const_cast<FormControl*>(static_cast<const HtmlForm*>(this)->Find(name));
}

PageTags CountPageTags(const char* html, size_t size) noexcept {
  PageTags tags;
  if (html == nullptr) return tags;
  size_t foreign = 0;           // svg and math elements open, as far as the count can tell
  bool foreignForever = false;  // an svg or math element the parser will never end
  bool frameset = false;        // after a frameset the parser ignores script start tags
  // The parser takes a tag right after a dropped "</>" with the "</>" in its text, and matches
  // svg and math end tags by that text: such a tag neither ends svg or math nor is ever ended.
  size_t afterDropped = kNpos;
  // An integration point open inside svg or math, as the count sees it: one holding text only,
  // ended by its bare end tag, is ended for the parser too; any tag inside makes the svg or math
  // element one the count never sees end.
  ScannedTag integration;
  bool inIntegration = false;
  size_t maybeRaw[kMaybeRawCount] = {0};
  size_t i = 0;
  while (i < size) {
    const void* lt = memchr(html + i, '<', size - i);
    if (lt == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(lt) - html);
    if (i + 1 >= size) break;
    const unsigned char c = static_cast<unsigned char>(html[i + 1]);
    if (IsAlpha(c)) {
      ScannedTag tag = ScanTag(html, size, i + 1);
      if (tag.end == kNpos) break;  // the parser drops a tag the page cuts off
      ++tags.starts;
      bool tainted = i == afterDropped;
      i = tag.end;
      if (inIntegration) {
        foreignForever = true;
        inIntegration = false;
      } else if (foreign > 0 && !tag.selfClosing && IsIntegrationPoint(tag)) {
        integration = tag;
        inIntegration = true;
      }
      if ((tag.Is("svg") || tag.Is("math")) && !tag.selfClosing) {
        ++foreign;
        foreignForever = foreignForever || tainted;
      }
      if (tag.Is("frameset")) frameset = true;
      int raw = MaybeRawIndex(tag);
      if (raw >= 0) ++maybeRaw[raw];
      bool inMaybeRaw = false;
      for (size_t n : maybeRaw) inMaybeRaw = inMaybeRaw || n > 0;
      if (tag.Is("script") && foreign == 0 && !foreignForever && !frameset && !inMaybeRaw) {
        i = SkipScriptText(html, size, i);
      }
    } else if (c == '/') {
      if (i + 2 >= size) break;  // "</" at the end is text
      const unsigned char d = static_cast<unsigned char>(html[i + 2]);
      if (IsAlpha(d)) {
        ScannedTag tag = ScanTag(html, size, i + 2);
        if (tag.end == kNpos) break;
        ++tags.ends;
        bool tainted = i == afterDropped;
        i = tag.end;
        if (inIntegration) {
          bool ends = tag.bare && !tainted && tag.nameLength == integration.nameLength &&
                      memcmp(tag.name, integration.name, std::min(tag.nameLength, kShortName)) == 0;
          if (!ends) foreignForever = true;
          inIntegration = false;
        }
        // The parser leaves svg or math open at an end tag with anything after its name.
        if ((tag.Is("svg") || tag.Is("math")) && tag.bare && !tainted && foreign > 0) --foreign;
        int raw = MaybeRawIndex(tag);
        if (raw >= 0 && maybeRaw[raw] > 0) --maybeRaw[raw];
      } else if (d == '>') {
        i += 3;  // "</>" is dropped
        afterDropped = i;
      } else {
        i = SkipToGreater(html, size, i + 2);  // a bogus comment
      }
    } else if (c == '!') {
      if (i + 3 < size && html[i + 2] == '-' && html[i + 3] == '-') {
        i = SkipComment(html, size, i + 4);
      } else {
        // A doctype ends at its first '>', quoted or not; so does a bogus comment, and a CDATA
        // section is read as one (outside svg and math it is one; inside, reading it so can only
        // count more).
        i = SkipToGreater(html, size, i + 2);
      }
    } else if (c == '?') {
      i = SkipToGreater(html, size, i + 2);
    } else {
      ++i;  // a '<' that starts nothing is text
    }
  }
  return tags;
}

FormReadResult ReadForms(const char* html, size_t size, std::vector<HtmlForm>* forms) noexcept {
  FormReadResult result;
  forms->clear();
  if (size > kMaxFormPageBytes) {
    result.status = FormReadStatus::kTooLarge;
    result.bound = "page bytes";
    result.limit = kMaxFormPageBytes;
    return result;
  }
  if (size == 0) html = "";
  result.tags = CountPageTags(html, size);
  if (result.tags.total() > kMaxPageTags) {
    result.status = FormReadStatus::kTooLarge;
    result.bound = "page tags";
    result.limit = kMaxPageTags;
    return result;
  }
  ParserHeap heap;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParserAllocate;
  options.deallocator = &ParserRelease;
  options.userdata = &heap;
  // Errors are not read, and recording one copies the stack of open elements.
  options.max_errors = 0;
  GumboOutput* output = ParseEscaping(&heap, &options, html, size);
  if (output == nullptr) {
    result.status = FormReadStatus::kNoMemory;
    return result;
  }
  try {
    Walker walker(html, size, forms);
    walker.Run(output->root);
    result.tagElements = walker.tagElements();
  } catch (const OverBound& over) {
    forms->clear();
    result.status = FormReadStatus::kTooLarge;
    result.bound = over.bound;
    result.limit = over.limit;
  } catch (const std::bad_alloc&) {
    forms->clear();
    result.status = FormReadStatus::kNoMemory;
  }
  // The tree goes with the heap's list; the parser's own release would walk it recursively.
  heap.ReleaseAll();
  return result;
}

const HtmlForm* ChooseForm(const std::vector<HtmlForm>& forms, const char* formName) noexcept {
  if (formName != nullptr && formName[0] != '\0') {
    for (const HtmlForm& f : forms) {
      if (f.id == formName) return &f;
    }
    for (const HtmlForm& f : forms) {
      if (f.name == formName) return &f;
    }
    return nullptr;
  }
  for (const HtmlForm& f : forms) {
    if (f.hasPassword) return &f;
  }
  return forms.empty() ? nullptr : &forms.front();
}

}  // namespace sechttp::hostrt
