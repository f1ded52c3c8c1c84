// Reading the editor's action file: only a regular file, decoded as the XML
// reader would, and parsed only once a linear pre-scan and a stream reading
// found it within bounds, so that a hostile or broken file costs bounded
// time and memory.
#ifndef TAVOSTITCHINGACTIONFILE_H
#define TAVOSTITCHINGACTIONFILE_H

#include <QString>

class QDomDocument;

namespace TavoStitchingActionFile {

// Parses the file at path into document. Returns false, leaving document as
// it was, when the file cannot be read, with refusal set to the one line to
// show: "Cannot open file <path>" or "Parsing error for file <path>",
// followed by the reason when one is known (the kind of file that is not
// regular, the encoding, or the bound the file breaks: over 64 MiB, a
// document type with declarations, elements nested deeper than 256 levels,
// more than 200 000 elements, 200 000 comments, processing instructions and
// text sections, 1 000 000 attributes, or 64 attributes on one element).
bool read(const QString &path, QDomDocument &document, QString &refusal);

} // namespace TavoStitchingActionFile

#endif
