// The login form reader: pages into forms (which controls go into a form's data, with which
// values, in which form), the choice of the login form, the tag-counting pre-scan that guards
// the parser, and every bound at n and n+1.
#include "hostrt/form_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef SECHTTP_FAULT_INJECTION
#include "qos/qos_fault.h"
#endif

namespace sechttp::hostrt {
namespace {

// Runs the form reader over small pages and mostly checks the result as text, so a page and what
// was read from it stand side by side as strings. Read serves pages that must be accepted: it
// calls ReadForms, checks the outcome and passes the forms to Describe, which spells control kinds
// through KindName. Tests that expect a refusal, set a parser limit or need the forms themselves
// call ReadForms directly, since Read reports a failure for any status but kOk. PageWithTags and
// Repeat build pages sized from the reader's own limits. The last test needs fault injection
// compiled in.
const char* KindName(ControlKind k) {
  switch (k) {
    case ControlKind::kText:
      return "text";
    case ControlKind::kPassword:
      return "password";
    case ControlKind::kHidden:
      return "hidden";
    case ControlKind::kChecked:
      return "checked";
    case ControlKind::kSelect:
      return "select";
    case ControlKind::kTextarea:
      return "textarea";
    case ControlKind::kSubmit:
      return "submit";
  }
  // Reached only if k holds none of the values above. Leaving out a default label lets compilers
  // that check switches over enums warn when a new kind has no name here.
  return "?";
}

// One line per form: "id|name|method|action|pw" then " name=value(kind)" per control.
std::string Describe(const std::vector<HtmlForm>& forms) {
  std::string out;
  for (const HtmlForm& f : forms) {
    // The break goes before each form but the first, so the text has no trailing newline. An empty
    // out does mean the first form, because even a bare form adds "||get||-".
    if (!out.empty()) out += "\n";
    // The leading std::string is needed: two const char pointers cannot be added. Going through
    // c_str() ends each field at its first zero byte, and a method other than kPost prints as get.
    out += std::string(f.id.c_str()) + "|" + f.name.c_str() + "|" +
           (f.method == FormMethod::kPost ? "post" : "get") + "|" + f.action.c_str() + "|" +
           (f.hasPassword ? "pw" : "-");
    for (const FormControl& c : f.controls) {
      // Nothing is escaped, so a value with blanks or line breaks appears as it is: the button
      // value "Log in" prints as "go=Log in(submit)".
      out +=
          std::string(" ") + c.name.c_str() + "=" + c.value.c_str() + "(" + KindName(c.kind) + ")";
    }
  }
  return out;
}

// The expectations in here are not fatal, so the text is returned and compared even after one
// fails. A caller that also wants the counts passes result, which is filled before the checks;
// null skips it.
std::string Read(const std::string& page, FormReadResult* result = nullptr) {
  std::vector<HtmlForm> forms;
  FormReadResult r = ReadForms(page.data(), page.size(), &forms);
  if (result != nullptr) *result = r;
  EXPECT_EQ(r.status, FormReadStatus::kOk);
  // Every element of the tree that a tag made was counted by the pre-scan.
  EXPECT_LE(r.tagElements, r.tags.starts);
  return Describe(forms);
}

// An expectation covers the whole page, so an extra control fails a row just as a missing one
// does. In the login row the unchecked remember box leaves nothing, terms has no value attribute
// and reads as "on", the radio pair gives only the checked "en", and of the two submit inputs only
// the first, go, is sent.
TEST(FormReader, ReadsPagesIntoForms) {
  struct Case {
    const char* name;
    const char* page;
    // Describe's full output for the page. It is empty when no form was found, which differs from
    // a form without controls: that one still gives a line such as "||get||-".
    const char* forms;
  } cases[] = {
      {"a page without a form", "<html><body><p>Welcome</p><input name=q></body></html>", ""},
      {"a login form with a hidden token, defaults and a named submit button",
       "<form id=login name=lf method=POST action=' /j_check '>"
       "<input name=user value=guest><input type=password name=pass>"
       "<input type=hidden name=csrf value=tok-1>"
       "<input type=checkbox name=remember>"
       "<input type=checkbox name=terms checked>"
       "<input type=radio name=lang value=de><input type=radio name=lang value=en checked>"
       "<input type=submit name=go value='Log in'><input type=submit name=other value=x>"
       "</form>",
       "login|lf|post|/j_check|pw user=guest(text) pass=(password) csrf=tok-1(hidden) "
       "terms=on(checked) lang=en(checked) go=Log in(submit)"},
      {"an unnamed input sends nothing, an unnamed password input still marks the form",
       "<form><input value=x><input type=password></form>", "||get||pw"},
      {"several forms keep their own controls, in document order",
       "<form id=search action=/s><input name=q></form>"
       "<form id=login method=post><input name=u><input type=password name=p></form>"
       "<form action=/lang><select name=l><option>de<option selected>en</select></form>",
       "search||get|/s|- q=(text)\n"
       "login||post||pw u=(text) p=(password)\n"
       "||get|/lang|- l=en(select)"},
      {"entities in values and in the action are decoded",
       "<form action='/a?x=1&amp;y=2'><input type=hidden name=t "
       "value='a&amp;b&lt;&quot;&#x41;&eacute;&nbsp;z'></form>",
       "||get|/a?x=1&y=2|- t=a&b<\"A\xc3\xa9\xc2\xa0z(hidden)"},
      {"selects: the last selected option, else the first enabled one; multiple sends each",
       "<form>"
       "<select name=one><option value=1 selected>A<option value=2 selected>B</select>"
       "<select name=first><option disabled>x<option>  spaced \n  text  </select>"
       "<select name=grp><optgroup disabled><option>off</optgroup><option>on</select>"
       "<select name=many multiple><option selected>m1<option>m2<option selected>m3"
       "<option selected disabled>m4</select>"
       "<select name=none multiple><option>n</select>"
       "<select name=empty></select>"
       "</form>",
       "||get||- one=2(select) first=spaced text(select) grp=on(select) many=m1(select) "
       "many=m3(select)"},
      {"a textarea's text, without the line break that follows its start tag",
       "<form><textarea name=t>\nline1\r\nline2 &amp; more</textarea></form>",
       "||get||- t=line1\nline2 & more(textarea)"},
      {"a text input's value holds no line break; a hidden one keeps its bytes",
       "<form><input name=a value='x&#10;y&#13;z'><input type=hidden name=b value='x&#10;y'>"
       "</form>",
       "||get||- a=xyz(text) b=x\ny(hidden)"},
      {"disabled controls and those in a disabled fieldset are left out, its first legend aside",
       "<form><input name=a disabled><fieldset disabled><legend><input name=l></legend>"
       "<input name=in><legend><input name=l2></legend></fieldset>"
       "<fieldset><input name=ok></fieldset><select name=s disabled><option>x</select></form>",
       "||get||- l=(text) ok=(text)"},
      {"reset, button, file and image inputs send nothing; a button is a submit button",
       "<form><input type=reset name=r><input type=button name=b><input type=file name=f>"
       "<button type=button name=bb>x</button><button name=sb value=s1>go</button>"
       "<button name=sb2 value=s2>again</button></form>",
       "||get||- sb=s1(submit)"},
      {"an image input is the first submit button but sends no name",
       "<form><input type=image name=img src=x.png><input type=submit name=s></form>", "||get||-"},
      {"the first submit button's formaction and formmethod stand in for the form's",
       "<form action=/a method=get><button formaction=' /b ' formmethod=POST>go</button>"
       "<input type=submit formaction=/c formmethod=get name=x></form>",
       "||post|/b|-"},
      {"a form attribute takes the control to the form with that id, or to none",
       "<form id=f1><input name=in1><input name=moved form=f2></form>"
       "<input name=outside form=f1><input name=lost form=nowhere>"
       "<form id=f2><input name=in2></form><input name=loose>",
       "f1||get||- in1=(text) outside=(text)\n"
       "f2||get||- moved=(text) in2=(text)"},
      {"a form written around table rows keeps the rows' controls, as a browser's form pointer",
       "<table><form id=t method=post action=/login><tr><td><input name=user></td></tr>"
       "<tr><td><input type=password name=pw></td></tr></form></table><input name=after>",
       "t||post|/login|pw user=(text) pw=(password)"},
      {"a form start tag inside an open form is ignored; after its end tag nothing belongs",
       "<form id=a><form id=b><input name=x></form><input name=y>", "a||get||- x=(text)"},
      {"a form left open at the end of the page",
       "<form method=post><input name=u><input type=password name=p", "||post||- u=(text)"},
      {"controls inside a template are inert",
       "<form><template><input name=t></template><input name=real></form>", "||get||- real=(text)"},
      {"upper-case tags, attributes and keywords",
       "<FORM ID=L METHOD=Post><INPUT TYPE=PASSWORD NAME=P VALUE=x><INPUT TYPE=HIDDEN NAME=H "
       "VALUE=v></FORM>",
       "L||post||pw P=x(password) H=v(hidden)"},
      {"quoted values holding '>' and quotes, unquoted values, attributes run together",
       "<form><input name=a value=\"x>y\"><input name='b' value='it\"s'><input name=c "
       "value=d e><input name=\"f\"value=\"g\"></form>",
       "||get||- a=x>y(text) b=it\"s(text) c=d(text) f=g(text)"},
      {"an unknown or missing type is a text input",
       "<form><input type=weird name=w value=1><input type=email name=e value=2></form>",
       "||get||- w=1(text) e=2(text)"},
      {"a form inside a script's text or a comment is none",
       "<script>var s = '<form><input name=fake></form>';</script>"
       "<!-- <form><input name=gone></form> --><p>no form here</p>",
       ""},
      {"a form's id and name are kept as written (names are exact bytes)",
       "<form id=' Login ' name='LF'></form>", " Login |LF|get||-"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures reported inside the loop body, including those raised within
    // Read, which would otherwise point at the same lines for each row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.page), c.forms);
  }
}

TEST(FormReader, MalformedPagesReadWithoutHarm) {
  // What a browser would make of each page is not the point here; that the reader reads each
  // without failing, and keeps to the counted tags, is.
  const char* pages[] = {
      "<form",
      "<form action=\"unterminated",
      "<form><input name=\"x",
      "<<<>>><form></>< /form><input name=a></form>",
      "<form><select name=s><option>a<input name=i><option>b</select></form>",
      "<form><table><tr><input name=row></table></form>",
      "<svg><form><input name=x/></form></svg>",
      "<form><math><mi><input name=m></math></form>",
      "<frameset><form><input name=f></form></frameset>",
      "\xff\xfe<form>\x80\x81<input name=\xc3\x28 value=\xed\xa0\x80></form>",
      "<form><input name=a value=&#0;&#xD800;&#x110000;&bogus;&amp></form>",
      "<!DOCTYPE html PUBLIC \"x>y\"><form><input name=a></form>",
  };
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    // The returned text is dropped on purpose. What counts here are Read's own expectations:
    // status kOk, and no more tag-made elements than the pre-scan counted start tags.
    Read(page);
  }
  // And the page's bytes are read up to its size only: the same text with a stray byte behind
  // the size reads the same.
  std::string page = "<form><input name=a value=b>";
  // The tail is a complete input tag rather than filler, so reading past the size would show up as
  // a further control, "c=(text)", in the result.
  std::string longer = page + "<input name=c>";
  std::vector<HtmlForm> forms;
  // Passes the 42-byte buffer with the size of the 28-byte page. The assertion is fatal because
  // the comparison after it means nothing if the read failed.
  ASSERT_EQ(ReadForms(longer.data(), page.size(), &forms).status, FormReadStatus::kOk);
  EXPECT_EQ(Describe(forms), "||get||- a=b(text)");
}

TEST(FormReader, ChoosesTheLoginForm) {
  // "s2" is the name of the second form and the id of the third. Looking it up must give index 2,
  // which shows that the ids of all forms are tried before any name; a single pass testing both on
  // each form would stop at index 1.
  const std::string page =
      "<form id=search name=s1><input name=q></form>"
      "<form id=login name=s2><input type=password name=p></form>"
      "<form id=s2 name=other><input type=password name=p2></form>";
  std::vector<HtmlForm> forms;
  ASSERT_EQ(ReadForms(page.data(), page.size(), &forms).status, FormReadStatus::kOk);
  // Fatal, because the table's indices go up to 2 and are used below to take addresses within
  // forms.
  ASSERT_EQ(forms.size(), 3u);
  struct Case {
    const char* name;
    const char* formName;
    int expected;  // index into forms, -1: none
  } cases[] = {
      {"no name: the first form with a password input", nullptr, 1},
      {"an empty name: the same", "", 1},
      {"by id", "search", 0},
      {"an id wins over an earlier form's name", "s2", 2},
      {"by name", "other", 2},
      {"names are exact", "LOGIN", -1},
      {"no such form", "nowhere", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HtmlForm* chosen = ChooseForm(forms, c.formName);
    // Compares addresses, not contents: ChooseForm has to return a pointer into the vector it was
    // given, which is good only while that vector stays unchanged. The sign is tested first, so -1
    // is never cast to a huge index.
    EXPECT_EQ(chosen, c.expected < 0 ? nullptr : &forms[static_cast<size_t>(c.expected)]);
  }
  std::vector<HtmlForm> none;
  EXPECT_EQ(ChooseForm(none, nullptr), nullptr);
  const std::string plain = "<form id=a></form><form id=b></form>";
  // Reuses the vector that still holds the three forms above. The read must replace them: if they
  // were kept, the password form at index 1 would be chosen and the next check would fail.
  ASSERT_EQ(ReadForms(plain.data(), plain.size(), &forms).status, FormReadStatus::kOk);
  EXPECT_EQ(ChooseForm(forms, nullptr), &forms[0]) << "without a password input: the first";
}

// The count looks at characters, not at context: '<' followed by a letter is a start, '</'
// followed by a letter is an end. In the last row the starts are a, script, b (from "x<b"), i and
// u, making 5, and the ends are p and script, making 2. Text may thus be counted as tags, which is
// why Read asks for at most, not exactly, as many elements.
TEST(FormReader, CountsEveryPlaceATagMayBegin) {
  struct Case {
    const char* name;
    const char* page;
    size_t starts;
    size_t ends;
  } cases[] = {
      {"a start and an end tag", "<a href=x>t</A>", 1, 1},
      {"'<' before a blank or a digit, or at the end, begins no tag", "< a> <1> a<", 0, 0},
      {"'</' before anything but a letter begins no end tag", "</> </ a> </1 </", 0, 0},
      {"a tag the page cuts off still counts", "<a href='x", 1, 0},
      {"a doctype, a comment, a processing instruction begin no tag",
       "<!DOCTYPE html><!-- x --><?xml version='1.0'?>", 0, 0},
      {"text that looks like tags counts, in comments, scripts and attribute values",
       "<!-- <a> --><script>if (x<b) y='</p>'</script><i title='<u>'>", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = c.page;
    PageTags tags = CountPageTags(page.data(), page.size());
    EXPECT_EQ(tags.starts, c.starts);
    EXPECT_EQ(tags.ends, c.ends);
  }
}

// `n` tags (start tags of void elements) inside a form, padded with text to no fewer bytes
// than `bytes`.
std::string PageWithTags(size_t n, size_t bytes = 0) {
  std::string page = "<form>";  // a start tag; the page's end closes the form
  // Starts at 1 because the form tag is already one of the n: for n = 3 the page is
  // "<form><br><br>".
  for (size_t i = 1; i < n; ++i) page += "<br>";
  // The filler holds no '<', so it leaves the tag count alone. With n = 2 the tags take 10 bytes
  // and bytes - 10 are filled. The comparison also keeps the unsigned subtraction from wrapping
  // when the page is already long enough.
  if (page.size() < bytes) page.append(bytes - page.size(), 'x');
  return page;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Both pages of a row must stay within all the other bounds, or a different one would be reported.
// The options row, for example, has kMaxFormControls + 3 start tags when over, which must still
// fit in kMaxPageTags. Its select is multiple because a single one would send just the last
// selected option. The form action row has blanks around the value at the bound: they are trimmed
// before the length is measured.
TEST(FormReader, BoundsAtNAndNPlusOne) {
  struct Case {
    const char* name;
    std::string atBound;
    std::string overBound;
    const char* bound;
    // The bound itself, n, which the result reports for a page at n + 1; the size that was found
    // is not what is compared.
    size_t limit;
  } cases[] = {
      {"page bytes", PageWithTags(2, kMaxFormPageBytes), PageWithTags(2, kMaxFormPageBytes + 1),
       "page bytes", kMaxFormPageBytes},
      {"page tags", PageWithTags(kMaxPageTags), PageWithTags(kMaxPageTags + 1), "page tags",
       kMaxPageTags},
      {"forms on the page", Repeat("<form></form>", kMaxPageForms),
       Repeat("<form></form>", kMaxPageForms + 1), "forms on the page", kMaxPageForms},
      {"controls of a form", "<form>" + Repeat("<input type=hidden name=h>", kMaxFormControls),
       "<form>" + Repeat("<input type=hidden name=h>", kMaxFormControls + 1), "controls of a form",
       kMaxFormControls},
      {"selected options count as controls",
       "<form><select name=s multiple>" + Repeat("<option selected>", kMaxFormControls),
       "<form><select name=s multiple>" + Repeat("<option selected>", kMaxFormControls + 1),
       "controls of a form", kMaxFormControls},
      {"control name bytes", "<form><input name=" + std::string(kMaxFormNameBytes, 'n') + ">",
       "<form><input name=" + std::string(kMaxFormNameBytes + 1, 'n') + ">", "control name bytes",
       kMaxFormNameBytes},
      {"control value bytes",
       "<form><input name=v value=" + std::string(kMaxFormValueBytes, 'v') + ">",
       "<form><input name=v value=" + std::string(kMaxFormValueBytes + 1, 'v') + ">",
       "control value bytes", kMaxFormValueBytes},
      {"a textarea's text",
       "<form><textarea name=t>" + std::string(kMaxFormValueBytes, 't') + "</textarea>",
       "<form><textarea name=t>" + std::string(kMaxFormValueBytes + 1, 't') + "</textarea>",
       "control value bytes", kMaxFormValueBytes},
      {"an option's text", "<form><select name=s><option>" + std::string(kMaxFormValueBytes, 'o'),
       "<form><select name=s><option>" + std::string(kMaxFormValueBytes + 1, 'o'),
       "control value bytes", kMaxFormValueBytes},
      {"form action bytes", "<form action=' " + std::string(kMaxFormActionBytes, 'a') + " '>",
       "<form action=" + std::string(kMaxFormActionBytes + 1, 'a') + ">", "form action bytes",
       kMaxFormActionBytes},
      {"a submit button's formaction",
       "<form><button formaction=" + std::string(kMaxFormActionBytes, 'a') + ">",
       "<form><button formaction=" + std::string(kMaxFormActionBytes + 1, 'a') + ">",
       "form action bytes", kMaxFormActionBytes},
      {"form id bytes", "<form id=" + std::string(kMaxFormNameBytes, 'i') + ">",
       "<form id=" + std::string(kMaxFormNameBytes + 1, 'i') + ">", "form id or name bytes",
       kMaxFormNameBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HtmlForm> forms;
    FormReadResult at = ReadForms(c.atBound.data(), c.atBound.size(), &forms);
    EXPECT_EQ(at.status, FormReadStatus::kOk);
    EXPECT_FALSE(forms.empty());
    // Passes the vector still filled by the read at the bound, so the emptiness check below shows
    // that a refused read clears old forms and does not merely add none.
    FormReadResult over = ReadForms(c.overBound.data(), c.overBound.size(), &forms);
    EXPECT_EQ(over.status, FormReadStatus::kTooLarge);
    // Compares the text; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(over.bound, c.bound);
    EXPECT_EQ(over.limit, c.limit);
    EXPECT_TRUE(forms.empty()) << "nothing is kept of a page over a bound";
  }
  // The parser's memory: a page read with the bytes it needs, and with one byte less.
  const std::string page = "<form><input name=a value=b><select name=s><option>x</select>";
  std::vector<HtmlForm> forms;
  FormReadResult r = ReadForms(page.data(), page.size(), &forms);
  ASSERT_EQ(r.status, FormReadStatus::kOk);
  // With a zero count there would be no smaller limit to try, and r.parserBytes - 1 below would
  // not be one byte less.
  ASSERT_GT(r.parserBytes, 0u);
  // The reported figure given back as the limit must suffice. This needs the limit to be inclusive
  // and the same page to cost the same number of bytes each time it is read.
  EXPECT_EQ(ReadForms(page.data(), page.size(), &forms, r.parserBytes).status, FormReadStatus::kOk);
  FormReadResult over = ReadForms(page.data(), page.size(), &forms, r.parserBytes - 1);
  EXPECT_EQ(over.status, FormReadStatus::kTooLarge);
  EXPECT_STREQ(over.bound, "parser bytes");
  EXPECT_EQ(over.limit, r.parserBytes - 1);
  EXPECT_TRUE(forms.empty());
  // Controls that send nothing are not counted against the bound.
  std::string unchecked =
      "<form>" + Repeat("<input type=checkbox name=c>", kMaxFormControls + 1) + "</form>";
  // The form itself is still found, so the result is a line without controls, not an empty text.
  // Read also checks that the status is kOk although the page has one checkbox more than the
  // bound.
  EXPECT_EQ(Read(unchecked), "||get||-");
}

TEST(FormReader, DeepNestingIsReadWithinTheTagBound) {
  // Nesting as deep as the tag bound allows, with text under the open formatting elements: the
  // shape that costs the parser most. The tree is read without recursion and released without
  // the parser's recursive walk.
  std::string page = "<form method=post><input type=password name=p>";
  // Starts at 2 because form and input are tags too, which brings the page to exactly
  // kMaxPageTags. With a bound of 5, i would run over 2, 3 and 4 and add three b tags.
  for (size_t i = 2; i < kMaxPageTags; ++i) page += "<b>";
  page.append(64 * 1024, 'x');
  FormReadResult r;
  // Since Read expects kOk, the default parser limit has to leave room for this shape. Lowering
  // kMaxParserBytes or raising kMaxPageTags can make this check fail.
  EXPECT_EQ(Read(page, &r), "||post||pw p=(password)");
  EXPECT_LE(r.tags.total(), kMaxPageTags);
}

TEST(FormReader, APageThatMakesTheParserReopenElementsWithoutEndIsRefused) {
  // Within the byte and tag bounds: formatting elements left open in a div, then closed with it
  // and the div's ancestors one by one, each followed by text the parser reopens all of them
  // around. Each tag of the page would cost the parser thousands of elements.
  const size_t n = kMaxPageTags / 3;
  std::string page = Repeat("<div>", n);
  // The differing ids matter. HTML parsing keeps at most three formatting elements with the same
  // tag and attributes in the list it reopens from, so identical b tags would mostly drop out and
  // the cost would not build up.
  for (size_t i = 0; i < n; ++i) page += "<b id=" + std::to_string(i) + ">";
  page += Repeat("</div>x", n);
  // A longer page would be refused for its bytes and never reach the parser limit this test is
  // about.
  ASSERT_LE(page.size(), kMaxFormPageBytes);
  std::vector<HtmlForm> forms;
  FormReadResult r = ReadForms(page.data(), page.size(), &forms);
  EXPECT_LE(r.tags.total(), kMaxPageTags);
  EXPECT_EQ(r.status, FormReadStatus::kTooLarge);
  EXPECT_STREQ(r.bound, "parser bytes");
  // No limit was passed to ReadForms, so the default applies and is the one reported.
  EXPECT_EQ(r.limit, kMaxParserBytes);
}

#ifdef SECHTTP_FAULT_INJECTION
// Every allocation of the parser failing in turn: each read ends with kNoMemory and no form,
// or reads the page whole; nothing leaks (LeakSanitizer) and nothing crashes.
TEST(FormReader, ParserMemoryFailuresEndTheRead) {
  // A form around table rows, a select, a textarea and wrongly nested b and i take the parser
  // through varied tree building, so the failing allocation is tried at different stages of it.
  const std::string page =
      "<table><form id=f method=post><tr><td><input name=u value=x>"
      "<input type=password name=p><select name=s><option>a<option selected>b</select>"
      "<textarea name=t>text</textarea></form></table><p><b><i>x</b>y</i>";
  const std::string expected = "f||post||pw u=x(text) p=(password) s=b(select) t=text(textarea)";
  long failures = 0;
  // n is the allocation that is to fail. The loop normally leaves through the break below; the
  // upper limit only keeps it finite.
  for (long n = 1; n < 100000; ++n) {
    std::vector<HtmlForm> forms;
    // Armed just around ReadForms, so that no failure is injected into the checks below, which may
    // allocate as well.
    QosFaultArm(n, 0);
    FormReadResult r = ReadForms(page.data(), page.size(), &forms);
    // Taken before disarming, so the number does not depend on what disarming does to it.
    long fired = QosFaultFired();
    QosFaultDisarm();
    // No failure fired, so the read needed fewer than n allocations and ran undisturbed. It must
    // then give the full result, and larger n would only repeat it. If a read made 40 allocations,
    // n = 1 to 40 would each fail and n = 41 would end the loop.
    if (fired == 0) {
      EXPECT_EQ(r.status, FormReadStatus::kOk);
      EXPECT_EQ(Describe(forms), expected);
      break;
    }
    ++failures;
    EXPECT_EQ(r.status, FormReadStatus::kNoMemory) << "allocation " << n;
    EXPECT_TRUE(forms.empty());
  }
  // Guards against a sweep that tests nothing: if the injection did not reach the parser, n = 1
  // would already read the page whole, the loop would end at once and failures would be 0.
  EXPECT_GT(failures, 10);
}
#endif

}  // namespace
}  // namespace sechttp::hostrt
