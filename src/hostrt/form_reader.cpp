// The form reader: a tag count, the HTML5 parser on a bounded allocator, then a walk of its tree.
//
// Two bounds keep a hostile page from costing the parser more than a page should. Its time grows
// with the elements open at once times the text that follows (every run of text under open
// formatting elements searches the stack of open elements: 512 KiB of text under thousands of
// nested <b> takes seconds), so the page's tags are counted first and a page over kMaxPageTags
// never reaches it. The count takes every '<' a tag could start at, whatever the bytes around it
// mean (a comment, a script, an attribute value): it reads nothing that could fall out of step
// with the parser's reading, so no page holds more tags than counted. Its memory can grow far
// past the page's size (formatting elements the parser reopens around every run of text,
// thousands of times: a 20 KiB page makes it claim 380 MB), so the parser's allocator keeps it
// within kMaxParserBytes.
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

bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// HTML's whitespace. A CR counts too: the input stream turns it into a line feed.
bool IsHtmlSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// ---- The parser's allocator -------------------------------------------------------------------

struct Block {
  Block* prev;
  Block* next;
  size_t size;
};
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kBlockHeader = (sizeof(Block) + kAlign - 1) / kAlign * kAlign;

// Every block of one parse, and where to go when the system has no more or the parse is over
// its bound.
struct ParserHeap {
  Block head;  // sentinel of the circular list
  jmp_buf escape;
  size_t limit;     // bytes the parse may hold at once
  size_t live = 0;  // bytes it holds now (the callers' sizes, headers aside)
  size_t peak = 0;
  bool over = false;  // the jump was for the bound, not for the system

  explicit ParserHeap(size_t bound) : limit(bound) { head.prev = head.next = &head; }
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
    live = 0;
  }
};

void* ParserAllocate(void* user, size_t n) {
  auto* heap = static_cast<ParserHeap*>(user);
  if (n > heap->limit - heap->live) {
    heap->over = true;
    longjmp(heap->escape, 1);
  }
  void* raw = nullptr;
  if (!QosFaultShouldFail() && n <= SIZE_MAX - kBlockHeader) raw = malloc(kBlockHeader + n);
  if (raw == nullptr) longjmp(heap->escape, 1);
  heap->live += n;
  heap->peak = std::max(heap->peak, heap->live);
  Block* b = static_cast<Block*>(raw);
  b->size = n;
  b->prev = &heap->head;
  b->next = heap->head.next;
  heap->head.next->prev = b;
  heap->head.next = b;
  return static_cast<char*>(raw) + kBlockHeader;
}

void ParserRelease(void* user, void* p) {
  if (p == nullptr) return;
  Block* b = reinterpret_cast<Block*>(static_cast<char*>(p) - kBlockHeader);
  static_cast<ParserHeap*>(user)->live -= b->size;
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
  for (size_t i = 0; i + 1 < size; ++i) {
    if (html[i] != '<') continue;
    const unsigned char c = static_cast<unsigned char>(html[i + 1]);
    if (IsAlpha(c)) {
      ++tags.starts;
    } else if (c == '/' && i + 2 < size && IsAlpha(static_cast<unsigned char>(html[i + 2]))) {
      ++tags.ends;
    }
  }
  return tags;
}

FormReadResult ReadForms(const char* html, size_t size, std::vector<HtmlForm>* forms) noexcept {
  return ReadForms(html, size, forms, kMaxParserBytes);
}

FormReadResult ReadForms(const char* html, size_t size, std::vector<HtmlForm>* forms,
                         size_t maxParserBytes) noexcept {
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
  ParserHeap heap(maxParserBytes);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParserAllocate;
  options.deallocator = &ParserRelease;
  options.userdata = &heap;
  // Errors are not read, and recording one copies the stack of open elements.
  options.max_errors = 0;
  GumboOutput* output = ParseEscaping(&heap, &options, html, size);
  result.parserBytes = heap.peak;
  if (output == nullptr) {
    if (heap.over) {
      result.status = FormReadStatus::kTooLarge;
      result.bound = "parser bytes";
      result.limit = maxParserBytes;
    } else {
      result.status = FormReadStatus::kNoMemory;
    }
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
