// The XML reader on the service's answers and on malformed text.

#include "internal/adapter/s3/xml.h"

#include <gtest/gtest.h>

namespace vvz::adapter::s3 {
namespace {

TEST(XML, ReadsAnswers) {
  auto doc = ParseXML(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment -->"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
      "<Contents><Key>a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#233;&#x263A;</Key><Size>3</Size></Contents>"
      "<Contents><Key><![CDATA[x<y]]></Key><Owner/></Contents>"
      "<s3:IsTruncated>true</s3:IsTruncated></ListBucketResult>  \n");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Name, "ListBucketResult");
  ASSERT_EQ(doc->Children.size(), 4u);
  EXPECT_EQ(doc->Children[1].ChildText("Key"), "a&b <c> \"d\" 'e' \xc3\xa9\xe2\x98\xba");
  EXPECT_EQ(doc->Children[2].ChildText("Key"), "x<y");
  EXPECT_NE(doc->Children[2].Child("Owner"), nullptr);
  EXPECT_EQ(doc->ChildText("IsTruncated"), "true");
  EXPECT_EQ(doc->ChildText("Absent"), "");
}

TEST(XML, RefusesMalformedText) {
  for (std::string_view text : {"", "plain", "<a>", "<a></b>", "<a>&bogus;</a>", "<a>&#xZZ;</a>", "<a/><b/>",
                                "<a><!-- open", "text<a/>", "<a b=\"x>y\"", "</a>"}) {
    auto doc = ParseXML(text);
    EXPECT_FALSE(doc) << text;
    if (!doc) {
      EXPECT_EQ(doc.error().Text().rfind("malformed XML: ", 0), 0u) << doc.error().Text();
    }
  }
}

TEST(XML, EscapesText) {
  EXPECT_EQ(EscapeXML("a&b<c>\"d\"'e'\n"), "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;&#10;");
  auto back = ParseXML("<K>" + EscapeXML("k & <v>\t\x01") + "</K>");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text, "k & <v>\t\x01");
}

}  // namespace
}  // namespace vvz::adapter::s3
