// ZURL: parsing, writing, escaping, form variables, and robustness against
// hostile text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/assert_capture.h"
#include "zunder/url.h"

namespace {

std::vector<std::string> PathOf(const ZURL& url) {
  std::vector<std::string> components;
  for (ZIndex i = 0; i < url.GetPath().GetSize(); ++i) components.emplace_back(url.GetPath()[i].Text());
  return components;
}

// The fields a written URL must give back; a port equal to the scheme's
// default is written as none, so it compares as 0, and an empty scheme is
// written as none, so it compares as "http".
struct Fields {
  std::string scheme, username, password, hostname;
  unsigned port;
  std::vector<std::string> path;
  bool absolute;
  std::string parameters, query, fragment;

  explicit Fields(const ZURL& url)
      : scheme(url.GetScheme().IsEmpty() ? "http" : url.GetScheme().Text()),
        username(url.GetUsername().Text()),
        password(url.GetPassword().Text()),
        hostname(url.GetHostname().Text()),
        port(url.GetPort() == ZURL::GetDefaultPort(url.GetScheme()) ? 0 : url.GetPort()),
        path(PathOf(url)),
        absolute(url.IsAbsolute()),
        parameters(url.GetParameters().Text()),
        query(url.GetQuery().Text()),
        fragment(url.GetFragment().Text()) {}

  bool operator==(const Fields& other) const {
    return scheme == other.scheme && username == other.username && password == other.password &&
           hostname == other.hostname && port == other.port && path == other.path && absolute == other.absolute &&
           parameters == other.parameters && query == other.query && fragment == other.fragment;
  }
};

std::ostream& operator<<(std::ostream& out, const Fields& f) {
  out << "{" << f.scheme << "|" << f.username << "|" << f.password << "|" << f.hostname << "|" << f.port << "|";
  for (const auto& c : f.path) out << c << "/";
  return out << "|" << f.absolute << "|" << f.parameters << "|" << f.query << "|" << f.fragment << "}";
}

}  // namespace

TEST(URLParse, FullURLGivesEveryField) {
  ZURL url("http://user:secret@h:8080/a/b%20c;p?x=1#f");
  EXPECT_STREQ(url.GetScheme(), "http");
  EXPECT_STREQ(url.GetUsername(), "user");
  EXPECT_STREQ(url.GetPassword(), "secret");
  EXPECT_STREQ(url.GetHostname(), "h");
  EXPECT_EQ(url.GetPort(), 8080);
  EXPECT_EQ(PathOf(url), (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(url.IsAbsolute());
  EXPECT_STREQ(url.GetParameters(), "p");
  EXPECT_STREQ(url.GetQuery(), "x=1");
  EXPECT_STREQ(url.GetFragment(), "f");
}

TEST(URLParse, TableOfTexts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    std::vector<std::string> path;
    bool absolute;
    const char* parameters;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"/index.html", "http", "", "", "", 0, {"index.html"}, true, "", "", ""},
      {"", "http", "", "", "", 0, {}, true, "", "", ""},
      {"/", "http", "", "", "", 0, {}, true, "", "", ""},
      {"a/b", "http", "", "", "", 0, {"a", "b"}, false, "", "", ""},
      {"//a///b//", "http", "", "", "a", 0, {"b", ""}, true, "", "", ""},
      {"/dir/", "http", "", "", "", 0, {"dir", ""}, true, "", "", ""},
      {"a/", "http", "", "", "", 0, {"a", ""}, false, "", "", ""},
      {"http://h//", "http", "", "", "h", 0, {}, true, "", "", ""},
      {"ftp://ftp.example.com:21/pub", "ftp", "", "", "ftp.example.com", 21, {"pub"}, true, "", "", ""},
      {"http://h", "http", "", "", "h", 0, {}, true, "", "", ""},
      {"http://h:abc/", "http", "", "", "h", 0, {}, true, "", "", ""},
      {"http://h:70000/", "http", "", "", "h", 0, {}, true, "", "", ""},
      {"http://h:/", "http", "", "", "h", 0, {}, true, "", "", ""},
      {"http://u@h/", "http", "u", "", "h", 0, {}, true, "", "", ""},
      {"http://@h/", "http", "", "", "@h", 0, {}, true, "", "", ""},
      {"http://h/p@q", "http", "", "", "h", 0, {"p@q"}, true, "", "", ""},
      {"x=1:2", "http", "", "", "", 0, {"x=1:2"}, false, "", "", ""},
      {"mailto:someone", "mailto", "", "", "", 0, {"someone"}, false, "", "", ""},
      {"/a?b?c#d#e", "http", "", "", "", 0, {"a?b"}, true, "", "c#d", "e"},
      {"/a;b;c", "http", "", "", "", 0, {"a;b"}, true, "c", "", ""},
      {"/a+b/%41%zz%4", "http", "", "", "", 0, {"a b", "A%zz%4"}, true, "", "", ""},
      {"/status?host=a+b&x=%26", "http", "", "", "", 0, {"status"}, true, "", "host=a+b&x=%26", ""},
      {"http://h/%2F/x", "http", "", "", "h", 0, {"/", "x"}, true, "", "", ""},
      {"HTTP://H:80", "HTTP", "", "", "H", 80, {}, true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZURL url(c.text);
    EXPECT_STREQ(url.GetScheme(), c.scheme);
    EXPECT_STREQ(url.GetUsername(), c.user);
    EXPECT_STREQ(url.GetPassword(), c.password);
    EXPECT_STREQ(url.GetHostname(), c.host);
    EXPECT_EQ(url.GetPort(), c.port);
    EXPECT_EQ(PathOf(url), c.path);
    EXPECT_EQ(url.IsAbsolute(), c.absolute);
    EXPECT_STREQ(url.GetParameters(), c.parameters);
    EXPECT_STREQ(url.GetQuery(), c.query);
    EXPECT_STREQ(url.GetFragment(), c.fragment);
  }
}

TEST(URLParse, ParsingAgainReplacesEveryField) {
  ZURL url("ftp://u:p@h:99/a;b?c#d");
  url.Parse("/x");
  EXPECT_EQ(Fields(url), Fields(ZURL("/x")));
  url.Parse(nullptr);
  EXPECT_EQ(Fields(url), Fields(ZURL("")));
}

TEST(URLParse, BufferFormStopsAtItsLength) {
  const char text[] = "/abc/def";
  ZURL url;
  url.Parse(text, 4);
  EXPECT_EQ(PathOf(url), (std::vector<std::string>{"abc"}));
  const char withNul[] = {'/', 'a', '\0', 'b'};
  url.Parse(withNul, 4);
  EXPECT_EQ(PathOf(url), (std::vector<std::string>{"a"}));
}

TEST(URLWrite, DefaultPortsAreLeftOut) {
  struct Case {
    const char* scheme;
    uint16_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"http", 80, "http://h/"},      {"http", 8080, "http://h:8080/"}, {"ftp", 21, "ftp://h/"},
      {"ftp", 80, "ftp://h:80/"},     {"gopher", 70, "gopher://h/"},    {"nntp", 119, "nntp://h/"},
      {"telnet", 23, "telnet://h/"},  {"wais", 210, "wais://h/"},       {"prospero", 1525, "prospero://h/"},
      {"news", 119, "news://h:119/"}, {"http", 0, "http://h/"},
  };
  for (const Case& c : cases) {
    ZURL url;
    url.SetScheme(c.scheme);
    url.SetHostname("h");
    url.SetPort(c.port);
    EXPECT_STREQ(url.AsString(), c.expected) << c.scheme << " " << c.port;
  }
  EXPECT_EQ(ZURL::GetDefaultPort("HTTP"), 80);
  EXPECT_EQ(ZURL::GetDefaultPort("unknown"), 0);
  EXPECT_EQ(ZURL::GetDefaultPort(nullptr), 0);
}

TEST(URLWrite, BothForms) {
  struct Case {
    const char* text;
    const char* full;
    const char* path;
  };
  const Case cases[] = {
      {"http://user:pw@h:8080/a/b%20c;p?x=1#f", "http://user:pw@h:8080/a/b%20c;p?x=1#f", "/a/b%20c"},
      {"/index.html", "http:/index.html", "/index.html"},
      {"a/b", "http:a/b", "a/b"},
      {"", "http:/", "/"},
      {"http://h", "http://h/", "/"},
      {"http://u@h/x", "http://u@h/x", "/x"},
      {"http://h/a%2Fb", "http://h/a%2Fb", "/a%2Fb"},
      {"http://h/a+b", "http://h/a+b", "/a+b"},
      {"http://h/?q=a+b%26", "http://h/?q=a+b%26", "/"},
  };
  for (const Case& c : cases) {
    ZURL url(c.text);
    EXPECT_STREQ(url.AsString(ZURL::FullForm), c.full) << c.text;
    EXPECT_STREQ(url.AsString(ZURL::PathForm), c.path) << c.text;
  }
  std::ostringstream printed;
  printed << ZURL("http://h:81/x");
  EXPECT_EQ(printed.str(), "http://h:81/x");
}

TEST(URLWrite, TrailingSlashSurvives) {
  // The path text comes back as it was read, absolute or relative: a
  // directory's "/" is what tells a server the directory from a file.
  struct Case {
    const char* text;
    const char* full;
    const char* path;
  };
  const Case cases[] = {
      {"http://h/dir/", "http://h/dir/", "/dir/"},
      {"http://h/a/b/?x=1", "http://h/a/b/?x=1", "/a/b/"},
      {"/dir/", "http:/dir/", "/dir/"},
      {"a/b/", "http:a/b/", "a/b/"},
      {"/", "http:/", "/"},
      {"http://h/", "http://h/", "/"},
      {"http://h/a//b//", "http://h/a//b//", "/a//b//"},
      {"http://h//x/", "http://h//x/", "/x/"},  // without its site "//x" would read as one
  };
  for (const Case& c : cases) {
    ZURL url(c.text);
    EXPECT_STREQ(url.AsString(ZURL::FullForm), c.full) << c.text;
    EXPECT_STREQ(url.AsString(ZURL::PathForm), c.path) << c.text;
  }
  // Built from fields, an empty last component is the trailing "/".
  ZURL built;
  ZStringArray path;
  path.Append("dir");
  path.Append("");
  built.SetPath(path);
  EXPECT_STREQ(built.AsString(ZURL::PathForm), "/dir/");
  built.SetAbsolute(false);
  EXPECT_STREQ(built.AsString(ZURL::PathForm), "dir/");
}

TEST(URLWrite, ParametersAsSent) {
  // Parameters are written as they were read; built from the field, only
  // what would not read back the same is escaped.
  const std::pair<const char*, const char*> parsed[] = {
      {"http://h/p;a=b", "http://h/p;a=b"},
      {"http://h/p;a=b&c:d@e/f,g?q=1#x", "http://h/p;a=b&c:d@e/f,g?q=1#x"},
      {"/doc;v=1+2;x=%3B", "http:/doc;v=1+2;x=%3B"},
      {"/doc;a%3Db%41", "http:/doc;a%3Db%41"},
      {"/doc;", "http:/doc"},
  };
  for (const auto& [text, written] : parsed) {
    EXPECT_STREQ(ZURL(text).AsString(), written) << text;
    EXPECT_EQ(Fields(ZURL(ZURL(text).AsString())), Fields(ZURL(text))) << text;
  }
  const std::pair<const char*, const char*> built[] = {
      {"a=b", "/;a=b"},
      {"a=b&c:d@e/f", "/;a=b&c:d@e/f"},
      {"a;b?c#d", "/;a%3Bb%3Fc%23d"},
      {"x+y z", "/;x%2By%20z"},
      {"100% %41 %00", "/;100%%20%2541%20%00"},  // a "%" that reads back as one stays
      {"\r\n\"<>", "/;%0D%0A%22%3C%3E"},
  };
  for (const auto& [parameters, written] : built) {
    ZURL url("/");
    url.SetScheme("");
    url.SetParameters(parameters);
    EXPECT_STREQ(url.AsString(), written) << parameters;
    EXPECT_STREQ(ZURL(url.AsString()).GetParameters(), parameters) << parameters;
  }
}

TEST(URLWrite, ChangedFieldsAreWrittenFromTheFields) {
  // The text as read stands for the path only while the path is unchanged.
  ZURL url("http://h/a+b/;p+q");
  EXPECT_STREQ(url.AsString(), "http://h/a+b/;p+q");
  ZStringArray path;
  path.Append("c d");
  url.SetPath(path);
  EXPECT_STREQ(url.AsString(), "http://h/c%20d;p+q");
  url.SetParameters("r s");
  EXPECT_STREQ(url.AsString(), "http://h/c%20d;r%20s");
  ZURL relative("http:a/b");
  relative.SetAbsolute(true);
  EXPECT_STREQ(relative.AsString(), "http:/a/b");
  // Texts that would not read back the same are written from the fields.
  const std::pair<const char*, const char*> unfit[] = {
      {":a:b/c", "a%3Ab/c"},          // no scheme is written: "a:" would read as one
      {"http:////x/y", "http:/x/y"},  // no site is written: "//x" would read as one
      {"/a?b?", "http:/a%3Fb"},       // an empty query is not written
      {"/a;b;", "http:/a%3Bb"},       // empty parameters are not written
      {"/a\x01"
       "b",
       "http:/a%01b"},
  };
  for (const auto& [text, written] : unfit) {
    EXPECT_STREQ(ZURL(text).AsString(), written) << text;
    EXPECT_EQ(Fields(ZURL(ZURL(text).AsString())), Fields(ZURL(text))) << text;
  }
}

TEST(URLWrite, UnsafeBytesAreEscaped) {
  // Whatever the fields hold, the written text has no line break, blank,
  // quote or angle bracket that could end a request line or a page's tag.
  ZURL url;
  url.SetHostname("h\r\nX: y");
  ZStringArray path;
  path.Append("<script>\"x\" \x01\x7f\xff");
  url.SetPath(path);
  url.SetQuery("a\r\nb#c?d");
  url.SetFragment("f g");
  const ZString text = url.AsString();
  EXPECT_STREQ(text, "http://h%0D%0AX%3A%20y/%3Cscript%3E%22x%22%20%01%7F%FF?a%0D%0Ab#c%3Fd#f%20g");
  ZURL back(text);
  EXPECT_STREQ(back.GetHostname(), "h\r\nX: y");
  EXPECT_STREQ(back.GetPath()[0], "<script>\"x\" \x01\x7f\xff");
  EXPECT_STREQ(back.GetFragment(), "f g");
}

TEST(URLWrite, RelativePathAfterASiteIsWrittenAbsolute) {
  ZURL url;
  url.SetHostname("h");
  url.SetAbsolute(false);
  ZStringArray path;
  path.Append("x");
  url.SetPath(path);
  EXPECT_STREQ(url.AsString(), "http://h/x");
}

TEST(URLWrite, PasswordWithoutUserKeepsItsPlace) {
  ZURL url;
  url.SetHostname("h");
  url.SetPassword("pw");
  EXPECT_STREQ(url.AsString(), "http://:pw@h/");
  ZURL back(url.AsString());
  EXPECT_STREQ(back.GetUsername(), "");
  EXPECT_STREQ(back.GetPassword(), "pw");
}

TEST(URLRoundTrip, TableOfURLs) {
  const char* texts[] = {
      "http://user:secret@h:8080/a/b%20c;p?x=1#f",
      "ftp://anonymous:me%40home@ftp.example.com/pub/file.txt",
      "gopher://h:71/1/menu",
      "/index.html",
      "a/b/c",
      "http://h/",
      "http://h:80/x",
      "http://10.0.0.1:1082/Relays?x=a+b&y=%2F",
      "http://h/a%3Bb/c%3Fd;params%23?q#frag%23x",
      "mailto:user",
      "http://%40weird%3Ahost/",
      "//just-a-site",
      "http://h/%25%2B%3D%26",
      "/dir/",
      "a/b/",
      "http://h/x//y/;p=1/2?q",
      "/c++;a=b+c",
      "http:?only-query",
      "http:#only-fragment",
      "/a?b?c#d#e",
      "/x?c#d#",
      ":no-scheme",
  };
  for (const char* text : texts) {
    ZURL url(text);
    const ZString written = url.AsString();
    ZURL back(written);
    EXPECT_EQ(Fields(back), Fields(url)) << text << " written as " << written.Text();
    // Written once, the text no longer changes (an empty scheme is written
    // as none the first time and as "http" from then on).
    EXPECT_STREQ(ZURL(back.AsString()).AsString(), back.AsString()) << text;
  }
}

TEST(URLRoundTrip, GeneratedURLs) {
  // Fields drawn from an alphabet that holds every delimiter, escapes and
  // unsafe bytes. Path components are never empty (runs of "/" count once)
  // and a path with a site is absolute. The query is kept escaped, so it is
  // drawn from the bytes a parsed query can hold.
  std::mt19937 random(20240611);
  const std::string alphabet = "abcXYZ019 ;/?:@=&#%+-._~\"<>\t\x01\x7f\x80\xff";
  const std::string queryAlphabet = "abc019 ;/:@=&%+-._~";
  auto draw = [&](const std::string& from, int most) {
    std::string text;
    const int length = static_cast<int>(random() % static_cast<unsigned>(most + 1));
    for (int i = 0; i < length; ++i) text.push_back(from[random() % from.size()]);
    return text;
  };
  const char* schemes[] = {"http", "ftp", "gopher", "x-y", "a:b", "s p"};
  for (int round = 0; round < 2000; ++round) {
    ZURL url;
    url.SetScheme(schemes[random() % 6]);
    url.SetUsername(draw(alphabet, 4).c_str());
    url.SetPassword(url.GetUsername().IsEmpty() ? "" : draw(alphabet, 4).c_str());
    url.SetHostname(draw(alphabet, 6).c_str());
    url.SetPort(static_cast<uint16_t>(random() % 4 == 0 ? 0 : random() % 65536));
    ZStringArray path;
    const int components = static_cast<int>(random() % 4);
    for (int i = 0; i < components; ++i) {
      std::string component = draw(alphabet, 5);
      if (component.empty()) component = "x";
      path.Append(component.c_str());
    }
    url.SetPath(path);
    const bool site = !url.GetUsername().IsEmpty() || !url.GetHostname().IsEmpty() || url.GetPort() != 0;
    url.SetAbsolute(site || components == 0 || random() % 2 == 0);
    url.SetParameters(draw(alphabet, 3).c_str());
    url.SetQuery(draw(queryAlphabet, 6).c_str());
    url.SetFragment(draw(alphabet, 3).c_str());

    const ZString written = url.AsString();
    ZURL back(written);
    ASSERT_EQ(Fields(back), Fields(url)) << "round " << round << " written as " << written.Text();
  }
}

TEST(URLEscape, TranslateString) {
  EXPECT_STREQ(ZURL::TranslateString("a b&c", ZURL::QueryKind), "a+b%26c");
  EXPECT_STREQ(ZURL::TranslateString("a b&c", ZURL::PathKind), "a%20b%26c");
  EXPECT_STREQ(ZURL::TranslateString(";/?:@=&#%+ x", ZURL::PathKind), "%3B%2F%3F%3A%40%3D%26%23%25%2B%20x");
  EXPECT_STREQ(ZURL::TranslateString("100%", ZURL::QueryKind), "100%25");
  EXPECT_STREQ(ZURL::TranslateString("", ZURL::PathKind), "");
  EXPECT_STREQ(ZURL::TranslateString(nullptr, ZURL::PathKind), "");
  EXPECT_STREQ(ZURL::TranslateString("plain-text_1.0~", ZURL::PathKind), "plain-text_1.0~");
}

TEST(URLEscape, UntranslateString) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a+b%2Fc%zz", "a b/c%zz"},
      {"%41%62%7e%7E", "Ab~~"},
      {"%", "%"},
      {"%4", "%4"},
      {"50%", "50%"},
      {"%00x", "%00x"},
      {"%2B", "+"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(ZURL::UntranslateString(c.text), c.expected) << c.text;
  EXPECT_STREQ(ZURL::UntranslateString(nullptr), "");
  // Every byte but NUL survives a translation and its reversal.
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (int kind : {ZURL::PathKind, ZURL::QueryKind}) {
    EXPECT_EQ(std::string(ZURL::UntranslateString(ZURL::TranslateString(all.c_str(), kind)).Text()), all);
  }
}

TEST(URLQuery, SplitQueryVars) {
  ZStringToString vars(true);
  EXPECT_TRUE(ZURL::SplitQueryVars("Name=J+Smith&city=a%26b&empty=&x=1", vars));
  EXPECT_EQ(vars.GetSize(), 4);
  EXPECT_STREQ(vars["name"], "J Smith");  // names are caseless in this dictionary
  EXPECT_STREQ(vars["City"], "a&b");
  EXPECT_STREQ(vars["empty"], "");
  EXPECT_STREQ(vars["x"], "1");

  ZStringToString odd;
  EXPECT_TRUE(ZURL::SplitQueryVars("a=1&b", odd));
  EXPECT_STREQ(odd["a"], "1");
  EXPECT_STREQ(odd["b"], "");

  // Every "&" and "=" separates: pieces pair up whatever their separator.
  ZStringToString pieces;
  EXPECT_TRUE(ZURL::SplitQueryVars("a&b=c=d", pieces));
  EXPECT_STREQ(pieces["a"], "b");
  EXPECT_STREQ(pieces["c"], "d");

  ZStringToString later;
  EXPECT_TRUE(ZURL::SplitQueryVars("k=1&k=2", later));
  EXPECT_EQ(later.GetSize(), 1);
  EXPECT_STREQ(later["k"], "2");

  ZStringToString none;
  EXPECT_TRUE(ZURL::SplitQueryVars("", none));
  EXPECT_TRUE(ZURL::SplitQueryVars(nullptr, none));
  EXPECT_EQ(none.GetSize(), 0);
}

TEST(URLQuery, VariablesAreBounded) {
  std::string query;
  for (int i = 0; i < 50; ++i) query += "v" + std::to_string(i) + "=" + std::to_string(i) + "&";
  ZStringToString vars;
  EXPECT_FALSE(ZURL::SplitQueryVars(query.c_str(), vars, 10));
  EXPECT_EQ(vars.GetSize(), 10);
  ZStringToString all;
  EXPECT_TRUE(ZURL::SplitQueryVars(query.c_str(), all, 51));  // 50 pairs and a last empty name
  EXPECT_EQ(all.GetSize(), 51);

  // The default bound holds a body of many pairs to a fixed number of entries.
  std::string flood;
  for (int i = 0; i < 3000; ++i) flood += "n" + std::to_string(i) + "=1&";
  ZStringToString bounded;
  EXPECT_FALSE(ZURL::SplitQueryVars(flood.c_str(), bounded));
  EXPECT_EQ(bounded.GetSize(), ZURL::kMaxQueryVariables);
}

TEST(URLHostile, RandomBytesNeverBreakTheParsers) {
  AssertCapture capture;
  std::mt19937 random(7);
  const std::string interesting = "/:@?#;=&%+ \r\n\t";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 200);
    for (int i = 0; i < length; ++i) {
      text.push_back(random() % 2 == 0 ? interesting[random() % interesting.size()]
                                       : static_cast<char>(1 + random() % 255));
    }
    ZURL url;
    url.Parse(text.data(), static_cast<ZIndex>(text.size()));
    // Whatever was parsed writes and parses back to the same fields, apart
    // from a query with bytes that are escaped on the way out.
    ZURL back(url.AsString());
    if (std::string(url.GetQuery().Text()).find_first_of("\r\n") == std::string::npos) {
      ASSERT_EQ(Fields(back), Fields(url)) << "round " << round;
    }
    ZStringToString vars;
    ZURL::SplitQueryVars(text.c_str(), vars);
    ASSERT_LE(vars.GetSize(), ZURL::kMaxQueryVariables);
    ZURL::UntranslateString(text.c_str());
  }
  EXPECT_EQ(AssertCapture::Count(), 0u);
}
