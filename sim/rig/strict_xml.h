// A strict XML 1.0 reader apart from our own, for tests: libxml2's xmllint
// (Debian's libxml2-utils), which refuses any document that is not well
// formed, characters XML does not allow and bytes that are not UTF-8
// included.
#ifndef NSC_SIM_RIG_STRICT_XML_H_
#define NSC_SIM_RIG_STRICT_XML_H_

#include <string>

namespace nsc::sim {

// Whether xmllint reads `document` as well-formed XML. False with what it
// said, or why it could not run, in `complaint` (may be null).
bool strictXmlReads(const std::string& document, std::string* complaint);

}  // namespace nsc::sim

#endif  // NSC_SIM_RIG_STRICT_XML_H_
