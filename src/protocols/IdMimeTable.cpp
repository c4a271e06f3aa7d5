/*
 * Maps file extensions to content types and back, using two parallel lists and one hash index for
 * each direction. A lookup that misses calls BuildCache and looks once more; BuildCache hands over
 * to the OnBuildCache handler or, without one, fills an empty table from the built-in pairs,
 * overlaid on request with a types file of the operating system. Bulk loads clear the table and
 * pass each pair through AddMimeType, which normalises it and keeps the first line of an
 * extension. The thread-safe class holds one such table and takes a recursive lock around its
 * calls.
 */
#include "protocols/IdMimeTable.h"

#include <fstream>
#include <string>
#include <unordered_set>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {

namespace {

// What GetFileMIMEType answers when the extension is still unknown after BuildCache has had its
// turn.
constexpr const char16_t* IdDefaultMIMEType = u"application/octet-stream";

// One built-in pair. Both pointers refer to string literals, so the table owns nothing, and
// FillDefaults copies the text into strings before it changes anything.
struct TIdBuiltInMimeType {
  const char16_t* Ext;
  const char16_t* Type;
};

// The built-in pairs, in table order: the first extension of a content type is its default.
constexpr TIdBuiltInMimeType GBuiltInMimeTypes[] = {
    {u".nml", u"animation/narrative"},
    {u".tsp", u"application/dsptype"},
    {u".evy", u"application/envoy"},
    {u".lcc", u"application/fastman"},
    {u".pfr", u"application/font-tdpfr"},
    {u".fif", u"application/fractals"},
    {u".spl", u"application/futuresplash"},
    {u".hta", u"application/hta"},
    {u".jar", u"application/java-archive"},
    {u".ser", u"application/java-serialized-object"},
    {u".class", u"application/java-vm"},
    {u".hqx", u"application/mac-binhex40"},
    {u".pot", u"application/mspowerpoint"},
    {u".pps", u"application/mspowerpoint"},
    {u".ppt", u"application/mspowerpoint"},
    {u".ppz", u"application/mspowerpoint"},
    {u".doc", u"application/msword"},
    {u".dot", u"application/msword"},
    {u".oda", u"application/oda"},
    {u".ogg", u"application/ogg"},
    {u".pdf", u"application/pdf"},
    {u".p10", u"application/pkcs10"},
    {u".p7m", u"application/pkcs7-mime"},
    {u".p7s", u"application/pkcs7-signature"},
    {u".crl", u"application/pkix-crl"},
    {u".ai", u"application/postscript"},
    {u".eps", u"application/postscript"},
    {u".ps", u"application/postscript"},
    {u".shw", u"application/presentations"},
    {u".rar", u"application/rar"},
    {u".rdf", u"application/rdf+xml"},
    {u".rss", u"application/rss+xml"},
    {u".setpay", u"application/set-payment-initiation"},
    {u".setreg", u"application/set-registration-initiation"},
    {u".smi", u"application/smil"},
    {u".smil", u"application/smil"},
    {u".svi", u"application/softvision"},
    {u".ssm", u"application/streamingmedia"},
    {u".ttz", u"application/t-time"},
    {u".xfdf", u"application/vnd.adobe.xfdf"},
    {u".package", u"application/vnd.autopackage"},
    {u".fdf", u"application/vnd.fdf"},
    {u".karbon", u"application/vnd.kde.karbon"},
    {u".chrt", u"application/vnd.kde.kchart"},
    {u".kfo", u"application/vnd.kde.kformula"},
    {u".flm", u"application/vnd.kde.kivio"},
    {u".kon", u"application/vnd.kde.kontour"},
    {u".kpr", u"application/vnd.kde.kpresenter"},
    {u".kpt", u"application/vnd.kde.kpresenter"},
    {u".kwd", u"application/vnd.kde.kword"},
    {u".kwt", u"application/vnd.kde.kword"},
    {u".xul", u"application/vnd.mozilla.xul+xml"},
    {u".cil", u"application/vnd.ms-artgalry"},
    {u".cab", u"application/vnd.ms-cab-compressed"},
    {u".chm", u"application/vnd.ms-htmlhelp"},
    {u".ims", u"application/vnd.ms-ims"},
    {u".lrm", u"application/vnd.ms-lrm"},
    {u".sst", u"application/vnd.ms-pki.certstore"},
    {u".pko", u"application/vnd.ms-pki.pko"},
    {u".cat", u"application/vnd.ms-pki.seccat"},
    {u".stl", u"application/vnd.ms-pki.stl"},
    {u".mpp", u"application/vnd.ms-project"},
    {u".wcm", u"application/vnd.ms-works"},
    {u".wdb", u"application/vnd.ms-works"},
    {u".wks", u"application/vnd.ms-works"},
    {u".wps", u"application/vnd.ms-works"},
    {u".wpl", u"application/vnd.ms-wpl"},
    {u".xps", u"application/vnd.ms-xpsdocument"},
    {u".odc", u"application/vnd.oasis.opendocument.chart"},
    {u".odb", u"application/vnd.oasis.opendocument.database"},
    {u".odf", u"application/vnd.oasis.opendocument.formula"},
    {u".odg", u"application/vnd.oasis.opendocument.graphics"},
    {u".otg", u"application/vnd.oasis.opendocument.graphics-template"},
    {u".odi", u"application/vnd.oasis.opendocument.image"},
    {u".odp", u"application/vnd.oasis.opendocument.presentation"},
    {u".otp", u"application/vnd.oasis.opendocument.presentation-template"},
    {u".ods", u"application/vnd.oasis.opendocument.spreadsheet"},
    {u".ots", u"application/vnd.oasis.opendocument.spreadsheet-template"},
    {u".odt", u"application/vnd.oasis.opendocument.text"},
    {u".odm", u"application/vnd.oasis.opendocument.text-master"},
    {u".ott", u"application/vnd.oasis.opendocument.text-template"},
    {u".oth", u"application/vnd.oasis.opendocument.text-web"},
    {u".rmf", u"application/vnd.rmf"},
    {u".rnx", u"application/vnd.rn-realplayer"},
    {u".rjs", u"application/vnd.rn-realsystem-rjs"},
    {u".rmx", u"application/vnd.rn-realsystem-rmx"},
    {u".rmp", u"application/vnd.rn-rn_music_package"},
    {u".rsml", u"application/vnd.rn-rsml"},
    {u".sdc", u"application/vnd.stardivision.calc"},
    {u".sda", u"application/vnd.stardivision.draw"},
    {u".sdd", u"application/vnd.stardivision.impress"},
    {u".smf", u"application/vnd.stardivision.math"},
    {u".vor", u"application/vnd.stardivision.writer"},
    {u".sxc", u"application/vnd.sun.xml.calc"},
    {u".stc", u"application/vnd.sun.xml.calc.template"},
    {u".xsd", u"application/vnd.sun.xml.draw"},
    {u".std", u"application/vnd.sun.xml.draw.template"},
    {u".sxi", u"application/vnd.sun.xml.impress"},
    {u".sti", u"application/vnd.sun.xml.impress.template"},
    {u".sxm", u"application/vnd.sun.xml.math"},
    {u".sxw", u"application/vnd.sun.xml.writer"},
    {u".sxg", u"application/vnd.sun.xml.writer.global"},
    {u".stw", u"application/vnd.sun.xml.writer.template"},
    {u".wmlc", u"application/vnd.wap.wmlc"},
    {u".wmlsc", u"application/vnd.wap.wmlscriptc"},
    {u".hlp", u"application/winhlp"},
    {u".wpd", u"application/wordperfect"},
    {u".wp5", u"application/wordperfect5.1"},
    {u".7z", u"application/x-7z-compressed"},
    {u".abw", u"application/x-abiword"},
    {u".ace", u"application/x-ace-compressed"},
    {u".alz", u"application/x-alz-compressed"},
    {u".dmg", u"application/x-apple-diskimage"},
    {u".a", u"application/x-archive"},
    {u".arj", u"application/x-arj"},
    {u".aab", u"application/x-authorware-bin"},
    {u".aam", u"application/x-authorware-map"},
    {u".aas", u"application/x-authorware-seg"},
    {u".bcpio", u"application/x-bcpio"},
    {u".torrent", u"application/x-bittorrent"},
    {u".bz", u"application/x-bzip"},
    {u".tbz", u"application/x-bzip-compressed-tar"},
    {u".tbz2", u"application/x-bzip-compressed-tar"},
    {u".boz", u"application/x-bzip2"},
    {u".bz2", u"application/x-bzip2"},
    {u".cqk", u"application/x-calquick"},
    {u".cdf", u"application/x-cdf"},
    {u".vcd", u"application/x-cdlink"},
    {u".ccn", u"application/x-cnc"},
    {u".vsl", u"application/x-cnet-vsl"},
    {u".cco", u"application/x-cocoa"},
    {u".z", u"application/x-compress"},
    {u".tgz", u"application/x-compressed-tar"},
    {u".cpio", u"application/x-cpio"},
    {u".csh", u"application/x-csh"},
    {u".dar", u"application/x-dar"},
    {u".dbf", u"application/x-dbase"},
    {u".deb", u"application/x-debian-package"},
    {u".udeb", u"application/x-debian-package"},
    {u".dcr", u"application/x-director"},
    {u".dir", u"application/x-director"},
    {u".dxr", u"application/x-director"},
    {u".dvi", u"application/x-dvi"},
    {u".ebk", u"application/x-expandedbook"},
    {u".fml", u"application/x-file-mirror-list"},
    {u".gnumeric", u"application/x-gnumeric"},
    {u".gtar", u"application/x-gtar"},
    {u".gzip", u"application/x-gzip"},
    {u".gz", u"application/x-gzip"},
    {u".hdf", u"application/x-hdf"},
    {u".uin", u"application/x-icq"},
    {u".hpf", u"application/x-icq-hpf"},
    {u".pnq", u"application/x-icq-pnq"},
    {u".scm", u"application/x-icq-scm"},
    {u".ins", u"application/x-internet-signup"},
    {u".iii", u"application/x-iphone"},
    {u".iso", u"application/x-iso9660-image"},
    {u".skd", u"application/x-koan"},
    {u".skm", u"application/x-koan"},
    {u".skp", u"application/x-koan"},
    {u".skt", u"application/x-koan"},
    {u".latex", u"application/x-latex"},
    {u".lha", u"application/x-lzh"},
    {u".lzh", u"application/x-lzh"},
    {u".lz", u"application/x-lzip"},
    {u".lzma", u"application/x-lzma"},
    {u".tlz", u"application/x-lzma-compressed-tar"},
    {u".lzo", u"application/x-lzop"},
    {u".lzx", u"application/x-lzx"},
    {u".nix", u"application/x-mix-transfer"},
    {u".wmd", u"application/x-ms-wmd"},
    {u".wms", u"application/x-ms-wms"},
    {u".wmz", u"application/x-ms-wmz"},
    {u".mdb", u"application/x-msaccess"},
    {u".crd", u"application/x-mscardfile"},
    {u".clp", u"application/x-msclip"},
    {u".bat", u"application/x-msdos-program"},
    {u".com", u"application/x-msdos-program"},
    {u".dll", u"application/x-msdos-program"},
    {u".exe", u"application/x-msdos-program"},
    {u".xls", u"application/x-msexcel"},
    {u".xlb", u"application/x-msexcel"},
    {u".msi", u"application/x-msi"},
    {u".m13", u"application/x-msmediaview"},
    {u".m14", u"application/x-msmediaview"},
    {u".mvb", u"application/x-msmediaview"},
    {u".mny", u"application/x-msmoney"},
    {u".pub", u"application/x-mspublisher"},
    {u".scd", u"application/x-msschedule"},
    {u".trm", u"application/x-msterminal"},
    {u".wri", u"application/x-mswrite"},
    {u".ani", u"application/x-navi-animation"},
    {u".o", u"application/x-object"},
    {u".pl", u"application/x-perl"},
    {u".p12", u"application/x-pkcs12"},
    {u".p7b", u"application/x-pkcs7-certificates"},
    {u".p7r", u"application/x-pkcs7-certreqresp"},
    {u".qpw", u"application/x-quattropro"},
    {u".wb1", u"application/x-quattropro"},
    {u".wb2", u"application/x-quattropro"},
    {u".wb3", u"application/x-quattropro"},
    {u".qtl", u"application/x-quicktimeplayer"},
    {u".rpm", u"application/x-redhat-package-manager"},
    {u".rtsp", u"application/x-rtsp"},
    {u".sdp", u"application/x-sdp"},
    {u".sh", u"application/x-sh"},
    {u".shar", u"application/x-shar"},
    {u".swf", u"application/x-shockwave-flash"},
    {u".swf1", u"application/x-shockwave-flash"},
    {u".sit", u"application/x-stuffit"},
    {u".sitx", u"application/x-stuffitx"},
    {u".sv4cpio", u"application/x-sv4cpio"},
    {u".sv4crc", u"application/x-sv4crc"},
    {u".tar", u"application/x-tar"},
    {u".tcl", u"application/x-tcl"},
    {u".tex", u"application/x-tex"},
    {u".texi", u"application/x-texinfo"},
    {u".texinfo", u"application/x-texinfo"},
    {u".t", u"application/x-troff"},
    {u".tr", u"application/x-troff"},
    {u".troff", u"application/x-troff"},
    {u".man", u"application/x-troff-man"},
    {u".me", u"application/x-troff-me"},
    {u".ms", u"application/x-troff-ms"},
    {u".urls", u"application/x-url-list"},
    {u".ustar", u"application/x-ustar"},
    {u".cer", u"application/x-x509-ca-cert"},
    {u".xpi", u"application/x-xpinstall"},
    {u".txz", u"application/x-xz-compressed-tar"},
    {u".zip", u"application/x-zip-compressed"},
    {u".zoo", u"application/x-zoo"},
    {u".au", u"audio/basic"},
    {u".snd", u"audio/basic"},
    {u".kar", u"audio/midi"},
    {u".mid", u"audio/midi"},
    {u".midi", u"audio/midi"},
    {u".aac", u"audio/mp4"},
    {u".m3u", u"audio/mpegurl"},
    {u".sid", u"audio/prs.sid"},
    {u".qcp", u"audio/vnd.qcelp"},
    {u".aif", u"audio/x-aiff"},
    {u".aifc", u"audio/x-aiff"},
    {u".aiff", u"audio/x-aiff"},
    {u".gsm", u"audio/x-gsm"},
    {u".m4a", u"audio/x-mpg"},
    {u".mpega", u"audio/x-mpg"},
    {u".mp2", u"audio/x-mpg"},
    {u".mp3", u"audio/x-mpg"},
    {u".mpga", u"audio/x-mpg"},
    {u".wax", u"audio/x-ms-wax"},
    {u".wma", u"audio/x-ms-wma"},
    {u".ram", u"audio/x-pn-realaudio"},
    {u".rm", u"audio/x-pn-realaudio"},
    {u".ra", u"audio/x-realaudio"},
    {u".pls", u"audio/x-scpls"},
    {u".sd2", u"audio/x-sd2"},
    {u".mjf", u"audio/x-vnd.AudioExplosion.MjuiceMediaFile"},
    {u".wav", u"audio/x-wav"},
    {u".bmp", u"image/bmp"},
    {u".gif", u"image/gif"},
    {u".ief", u"image/ief"},
    {u".jpg", u"image/jpeg"},
    {u".jpeg", u"image/jpeg"},
    {u".jpe", u"image/jpeg"},
    {u".pcx", u"image/pcx"},
    {u".svg", u"image/svg-xml"},
    {u".svgz", u"image/svg-xml"},
    {u".djv", u"image/vnd.djvu"},
    {u".djvu", u"image/vnd.djvu"},
    {u".rf", u"image/vnd.rn-realflash"},
    {u".rp", u"image/vnd.rn-realpix"},
    {u".wbmp", u"image/vnd.wap.wbmp"},
    {u".ras", u"image/x-cmu-raster"},
    {u".cdr", u"image/x-coreldraw"},
    {u".pat", u"image/x-coreldrawpattern"},
    {u".cdt", u"image/x-coreldrawtemplate"},
    {u".cpt", u"image/x-corelphotopaint"},
    {u".ico", u"image/x-icon"},
    {u".art", u"image/x-jg"},
    {u".jng", u"image/x-jng"},
    {u".pntg", u"image/x-macpaint"},
    {u".pict", u"image/x-pict"},
    {u".png", u"image/x-png"},
    {u".pnm", u"image/x-portable-anymap"},
    {u".pbm", u"image/x-portable-bitmap"},
    {u".pgm", u"image/x-portable-graymap"},
    {u".ppm", u"image/x-portable-pixmap"},
    {u".psd", u"image/x-psd"},
    {u".qtif", u"image/x-quicktime"},
    {u".rgb", u"image/x-rgb"},
    {u".sgi", u"image/x-sgi"},
    {u".targa", u"image/x-targa"},
    {u".tif", u"image/x-tiff"},
    {u".xpm", u"image/x-xpixmap"},
    {u".xwd", u"image/x-xwindowdump"},
    {u".xbm", u"image/xbm"},
    {u".shtml", u"server-parsed-html"},
    {u".css", u"text/css"},
    {u".323", u"text/h323"},
    {u".htm", u"text/html"},
    {u".html", u"text/html"},
    {u".uls", u"text/iuls"},
    {u".js", u"text/javascript"},
    {u".ls", u"text/javascript"},
    {u".mocha", u"text/javascript"},
    {u".txt", u"text/plain"},
    {u".rtx", u"text/richtext"},
    {u".wsc", u"text/scriptlet"},
    {u".sgm", u"text/sgml"},
    {u".sgml", u"text/sgml"},
    {u".rt", u"text/vnd.rn-realtext"},
    {u".wml", u"text/vnd.wap.wml"},
    {u".wmls", u"text/vnd.wap.wmlscript"},
    {u".htt", u"text/webviewhtml"},
    {u".asm", u"text/x-asm"},
    {u".h++", u"text/x-c++hdr"},
    {u".hpp", u"text/x-c++hdr"},
    {u".hxx", u"text/x-c++hdr"},
    {u".hh", u"text/x-c++hdr"},
    {u".c++", u"text/x-c++src"},
    {u".cpp", u"text/x-c++src"},
    {u".cxx", u"text/x-c++src"},
    {u".cc", u"text/x-c++src"},
    {u".h", u"text/x-chdr"},
    {u".htc", u"text/x-component"},
    {u".cs", u"text/x-csharp"},
    {u".c", u"text/x-csrc"},
    {u".java", u"text/x-java"},
    {u".p", u"text/x-pascal"},
    {u".pas", u"text/x-pascal"},
    {u".vcf", u"text/x-vcard"},
    {u".xml", u"text/xml"},
    {u".dl", u"video/dl"},
    {u".dv", u"video/dv"},
    {u".flc", u"video/flc"},
    {u".fli", u"video/fli"},
    {u".gl", u"video/gl"},
    {u".mp4", u"video/mpeg"},
    {u".mpa", u"video/mpeg"},
    {u".mpe", u"video/mpeg"},
    {u".mpg", u"video/mpeg"},
    {u".moov", u"video/quicktime"},
    {u".mov", u"video/quicktime"},
    {u".qt", u"video/quicktime"},
    {u".mxu", u"video/vnd.mpegurl"},
    {u".rv", u"video/vnd.rn-realvideo"},
    {u".rms", u"video/vnd.rn-realvideo-secure"},
    {u".ivf", u"video/x-ivf"},
    {u".lsf", u"video/x-la-asf"},
    {u".lsx", u"video/x-la-asf"},
    {u".mng", u"video/x-mng"},
    {u".mpeg", u"video/x-mpeg2a"},
    {u".asf", u"video/x-ms-asf"},
    {u".asx", u"video/x-ms-asf"},
    {u".wm", u"video/x-ms-wm"},
    {u".wmp", u"video/x-ms-wmp"},
    {u".wmv", u"video/x-ms-wmv"},
    {u".wmx", u"video/x-ms-wmx"},
    {u".wvx", u"video/x-ms-wvx"},
    {u".avi", u"video/x-msvideo"},
    {u".qtc", u"video/x-qtc"},
    {u".movie", u"video/x-sgi-movie"},
    {u".dist", u"vnd.apple.installer+xml"},
    {u".distz", u"vnd.apple.installer+xml"},
    {u".mpkg", u"vnd.apple.installer+xml"},
    {u".pkg", u"vnd.apple.installer+xml"},
    // Later lines for extensions named above. The first line of an extension wins, so these
    // never take effect; the operating system's register can still override the first.
    {u".m3u", u"audio/x-mpegurl"},
    {u".mp2", u"video/mpeg"},
    {u".mp3", u"video/mpeg"},
    {u".rm", u"application/vnd.rn-realmedia"},
    {u".cpt", u"application/mac-compactpro"},
    {u".wbmp", u"image/vnd.wap.wbmp"},
    {u".xbm", u"image/x-xbitmap"},
    {u".xml", u"text/xml"},
    {u".asf", u"application/vnd.ms-asf"},
    {u".asx", u"video/x-ms-asf-plugin"},
};

// One line of the register: a content type and its extensions as written.
struct TIdOSTypesLine {
  // The first word of the line; it stays empty for a blank or comment line, and such a line is not
  // recorded.
  IdString Type;
  // The remaining words in file order, which matters because FillDefaults takes the first as the
  // type's default. Dots and letter case are settled later by DottedExt. May be empty.
  std::vector<IdString> Exts;
};

// "\r" counts as a blank so that a file with CRLF line ends does not leave it stuck to the last
// extension. "\n" need not be listed, because getline has already removed it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The register's lines that name a content type; blanks of any kind separate the words and a
// word beginning with "#" starts a comment. A file that cannot be read gives nothing.
std::vector<TIdOSTypesLine> ReadOSTypesFile(const IdString& fileName) {
  std::vector<TIdOSTypesLine> result;
  std::ifstream file(Utf16ToUtf8(fileName), std::ios::binary);
  std::string line;
  // A failed open makes the stream test false, so the loop is never entered and the empty result
  // is returned.
  while (file && std::getline(file, line)) {
    TIdOSTypesLine entry;
    std::size_t i = 0;
    bool first = true;
    while (i < line.size()) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      // Reached at the start of a word, so "#" opens a comment only there: in "text/html html#x"
      // the second word stays "html#x". The length test comes first because trailing blanks can
      // bring i to the end of the line.
      if (i == line.size() || line[i] == '#') break;
      const std::size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) ++i;
      IdString word = FromUtf8(std::string_view(line).substr(start, i - start));
      // For "text/html  html htm # pages" the type is "text/html" and the extensions are "html"
      // and "htm"; the rest is not read.
      if (first) {
        entry.Type = std::move(word);
        first = false;
      } else {
        entry.Exts.push_back(std::move(word));
      }
    }
    // A type without extensions is still recorded; it adds nothing in FillDefaults.
    if (!entry.Type.empty()) result.push_back(std::move(entry));
  }
  return result;
}

// Gives the form in which the table stores extensions: "HTML" and ".Html" both become ".html".
// Empty text becomes a single ".".
IdString DottedExt(const IdString& ext) {
  IdString result = LowerCaseText(ext);
  if (result.empty() || result.front() != u'.') result.insert(result.begin(), u'.');
  return result;
}

// The part of the file name from its last "." on, unless a path delimiter or a drive colon
// follows that "."; otherwise empty.
IdString FileExtOf(const IdString& fileName) {
  // Searching for all the delimiters at once finds whichever comes last: "archive.tar.gz" gives
  // ".gz", while in "site.d/readme" the "/" comes after the "." and the result is empty. A name
  // ending in "." gives just ".".
  const std::size_t at = fileName.find_last_of(u"./\\:");
  if (at == IdString::npos || fileName[at] != u'.') return IdString();
  return fileName.substr(at);
}

}  // namespace

// With AutoFill the table is filled before the caller can set a handler or change the
// operating-system settings on the new object. Without it the table starts empty and the first
// lookup that misses fills it.
TIdMimeTable::TIdMimeTable(bool AutoFill) {
  if (AutoFill) BuildCache();
}

void TIdMimeTable::BuildCache() {
  // A handler takes precedence and runs on every call, even when the table already has entries, so
  // each lookup that misses calls it again. The built-in load runs only on an empty table and so
  // never replaces pairs that a caller has added.
  if (OnBuildCache) {
    FireBuildCache();
  } else if (FFileExt.empty()) {
    FillDefaults();
  }
}

void TIdMimeTable::FireBuildCache() {
  // The handler receives this table to fill. It should not look up a name that may be missing,
  // because that miss would call BuildCache and through it the handler again.
  if (OnBuildCache) OnBuildCache(*this);
}

void TIdMimeTable::FillDefaults() {
  // The whole list is settled here first, and the table itself is replaced only by LoadFromPairs
  // at the end. Overrides have to be made at this stage, since AddMimeType refuses an extension
  // that is already present.
  TPairList lines;
  lines.reserve(std::size(GBuiltInMimeTypes));
  for (const TIdBuiltInMimeType& entry : GBuiltInMimeTypes) {
    lines.emplace_back(entry.Ext, entry.Type);
  }
  if (FLoadTypesFromOS) {
    // The operating system's values are written over the first line of the same extension, or
    // appended; a later value for an extension replaces an earlier one.
    std::unordered_map<IdString, std::size_t> lineOfExt;
    // emplace keeps the earliest index, so a repeated extension such as ".m3u" refers to its first
    // line. That is the line AddMimeType will accept, so it is the one an override must change.
    for (std::size_t i = 0; i < lines.size(); ++i)
      lineOfExt.emplace(FoldCaseText(lines[i].first), i);
    // Adds a pair or overrides the type of an existing one. Callers pass the extension already
    // dotted, or it would not match the built-in keys.
    auto put = [&](IdString ext, IdString type) {
      // lines.size() is the position the new pair will take if it is appended below, so the index
      // is right before the list has grown.
      const auto [it, added] = lineOfExt.emplace(FoldCaseText(ext), lines.size());
      if (added) {
        lines.emplace_back(std::move(ext), std::move(type));
      } else {
        // Only the type changes and the line keeps its place. The place counts, because the first
        // line of a type decides that type's default extension.
        lines[it->second].second = std::move(type);
      }
    };
    const std::vector<TIdOSTypesLine> osTypes = ReadOSTypesFile(FOSTypesFileName);
    // Every extension with its content type.
    for (const TIdOSTypesLine& entry : osTypes) {
      for (const IdString& ext : entry.Exts) put(DottedExt(ext), LowerCaseText(entry.Type));
    }
    // Then every content type with its default extension, the first one it is listed with, so
    // that a type's default wins over another type that names the same extension.
    std::unordered_set<IdString> typesSeen;
    // Take the lines "text/one foo" and "text/two bar foo". The first pass leaves ".foo" with
    // text/two, the later line; this pass puts it back to text/one, whose default it is, and
    // ".bar" stays with text/two.
    for (const TIdOSTypesLine& entry : osTypes) {
      // The test for extensions comes before the insert, so a line with a type alone does not mark
      // the type as seen, and a later line of that type can still supply its default.
      if (entry.Exts.empty() || !typesSeen.insert(FoldCaseText(entry.Type)).second) continue;
      put(DottedExt(entry.Exts.front()), LowerCaseText(entry.Type));
    }
  }
  // Pairs rather than "extension=type" lines, so that an extension holding "=" stays whole.
  LoadFromPairs(lines);
}

void TIdMimeTable::Clear() {
  // The four containers are emptied together, because the indexes hold positions in the lists and
  // would point past their ends if they were kept.
  FMIMEList.clear();
  FFileExt.clear();
  FExtIndex.clear();
  FMIMEIndex.clear();
}

void TIdMimeTable::LoadFromPairs(const TPairList& pairs) {
  // Earlier contents go even when pairs is empty, which leaves an empty table that the next missed
  // lookup may fill through BuildCache.
  Clear();
  // Errors are not raised here: an empty part or a repeated extension just skips that pair. The
  // built-in list relies on this for its repeated extensions at the end.
  for (const auto& [ext, type] : pairs) AddMimeType(ext, type, false);
}

// Finds the position in the lists, or -1. Letter case does not matter but the dot does: keys are
// stored with it, so "txt" is not found where ".txt" is.
int TIdMimeTable::IndexOfExt(const IdString& ext) const {
  const auto it = FExtIndex.find(FoldCaseText(ext));
  return it == FExtIndex.end() ? -1 : it->second;
}

// Finds the position of the first pair that was added with this type, or -1; AddMimeType never
// moves that entry to a later pair.
int TIdMimeTable::IndexOfMIMEType(const IdString& type) const {
  const auto it = FMIMEIndex.find(FoldCaseText(type));
  return it == FMIMEIndex.end() ? -1 : it->second;
}

// Adds one pair at the end of the lists. A pair that cannot be used changes nothing; ARaiseOnError
// only decides whether the caller hears of it through EIdException.
void TIdMimeTable::AddMimeType(const IdString& Ext, const IdString& MIMEType, bool ARaiseOnError) {
  IdString ext = LowerCaseText(Ext);
  const IdString type = LowerCaseText(MIMEType);
  // Tested before the dot is added, since afterwards an empty extension would look like the valid
  // text ".".
  if (ext.empty()) {
    if (ARaiseOnError) EIdException::Toss(RSMIMEExtensionEmpty);
    return;
  }
  if (type.empty()) {
    if (ARaiseOnError) EIdException::Toss(RSMIMEMIMETypeEmpty);
    return;
  }
  if (ext.front() != u'.') ext.insert(ext.begin(), u'.');
  // The size before the append is the position that both lists will give the new pair.
  const int index = static_cast<int>(FFileExt.size());
  // One call both tests for a duplicate and claims the extension. It comes before the other
  // changes, so a refused pair leaves the lists and the type index untouched.
  if (!FExtIndex.emplace(FoldCaseText(ext), index).second) {
    if (ARaiseOnError) EIdException::Toss(RSMIMEMIMEExtAlreadyExists);
    return;
  }
  // emplace leaves an existing entry alone, which keeps the first extension as the default: after
  // ".jpg", the pairs for ".jpeg" and ".jpe" do not change what "image/jpeg" leads to.
  FMIMEIndex.emplace(FoldCaseText(type), index);
  // The two lists must grow in step, as one position serves both. The extension can be moved away
  // here because its key has already been made.
  FFileExt.push_back(std::move(ext));
  FMIMEList.push_back(type);
}

IdString TIdMimeTable::GetFileMIMEType(const IdString& AFileName) {
  // "Report.PDF" is looked up as ".pdf". A name without an extension gives empty text, which
  // matches no entry because stored extensions begin with a dot.
  const IdString ext = LowerCaseText(FileExtOf(AFileName));
  int index = IndexOfExt(ext);
  if (index < 0) {
    // The reason this lookup is not const. Without a handler and with a filled table the call does
    // nothing, and the second search misses as the first did.
    BuildCache();
    index = IndexOfExt(ext);
  }
  return index < 0 ? IdString(IdDefaultMIMEType) : FMIMEList[static_cast<std::size_t>(index)];
}

// Gives the extension that was first added for the type, for example ".jpg" for "image/jpeg" in
// the built-in table. Pass the bare type: parameters such as "; charset=utf-8" are not cut off and
// would prevent a match.
IdString TIdMimeTable::GetDefaultFileExt(const IdString& MIMEType) {
  const IdString type = LowerCaseText(MIMEType);
  int index = IndexOfMIMEType(type);
  if (index < 0) {
    BuildCache();
    index = IndexOfMIMEType(type);
  }
  // An unknown type gives empty text; there is no fallback as there is for an unknown extension.
  return index < 0 ? IdString() : FFileExt[static_cast<std::size_t>(index)];
}

// Replaces the whole table with lines such as ".txt=text/plain", where "=" stands for
// MimeSeparator. If an extension occurs twice, the first line counts.
void TIdMimeTable::LoadFromStrings(const std::vector<IdString>& AStrings, char16_t MimeSeparator) {
  TPairList pairs;
  pairs.reserve(AStrings.size());
  for (const IdString& line : AStrings) {
    const std::size_t at = line.find(MimeSeparator);
    // A line without the separator is passed over and the rest are still loaded.
    if (at == IdString::npos) continue;
    // The split is at the first separator and blanks around it are not trimmed, so they would
    // become part of the extension or the type.
    pairs.emplace_back(LowerCaseText(line.substr(0, at)), line.substr(at + 1));
  }
  LoadFromPairs(pairs);
}

// Writes one line per pair in table order, replacing what AStrings held. Because the order is
// kept, LoadFromStrings with the same separator restores the same default extensions, provided
// that no extension contains the separator.
void TIdMimeTable::SaveToStrings(std::vector<IdString>& AStrings, char16_t MimeSeparator) const {
  AStrings.clear();
  AStrings.reserve(FFileExt.size());
  for (std::size_t i = 0; i < FFileExt.size(); ++i) {
    IdString line = FFileExt[i];
    line += MimeSeparator;
    line += FMIMEList[i];
    AStrings.push_back(std::move(line));
  }
}

// ---------------------------------------------------------------------------------------------

TIdThreadSafeMimeTable::TIdThreadSafeMimeTable(bool AutoFill)
    : FTable(std::make_unique<TIdMimeTable>(AutoFill)) {}

TIdThreadSafeMimeTable::~TIdThreadSafeMimeTable() {
  // Waits for a thread that still holds the lock. The guard is released at the end of this body,
  // before the mutex member is destroyed; no thread may start a new call once destruction has
  // begun.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable.reset();
}

// Returns with the lock still held, for several steps that must not be interrupted. The same
// thread must call Unlock once for each Lock and must not use the pointer afterwards. As the mutex
// is recursive, that thread may also call this object's other methods in between.
TIdMimeTable* TIdThreadSafeMimeTable::Lock() {
  FLock.lock();
  return FTable.get();
}

// Gives back one Lock. Only the thread that holds the lock may call this, as the mutex requires.
void TIdThreadSafeMimeTable::Unlock() { FLock.unlock(); }

void TIdThreadSafeMimeTable::BuildCache() {
  // An OnBuildCache handler runs while the lock is held, so other threads wait until it has
  // finished. It may call this object again from the same thread, which a plain mutex would not
  // allow.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable->BuildCache();
}

void TIdThreadSafeMimeTable::AddMimeType(const IdString& Ext, const IdString& MIMEType,
                                         bool ARaiseOnError) {
  // The guard also releases the lock when AddMimeType raises for an unusable pair.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable->AddMimeType(Ext, MIMEType, ARaiseOnError);
}

IdString TIdThreadSafeMimeTable::GetFileMIMEType(const IdString& AFileName) {
  // A lookup can rebuild the table, so it needs the same exclusive lock as a change. Holding it
  // throughout keeps other threads from seeing a table that is cleared but not yet refilled.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  return FTable->GetFileMIMEType(AFileName);
}

IdString TIdThreadSafeMimeTable::GetDefaultFileExt(const IdString& MIMEType) {
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  // The result is a string of its own, made before the guard is released, so later changes to the
  // table do not affect it.
  return FTable->GetDefaultFileExt(MIMEType);
}

void TIdThreadSafeMimeTable::LoadFromStrings(const std::vector<IdString>& AStrings,
                                             char16_t MimeSeparator) {
  // Clearing and refilling happen under one lock, so other threads find either the old table or
  // the new one.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable->LoadFromStrings(AStrings, MimeSeparator);
}

void TIdThreadSafeMimeTable::SaveToStrings(std::vector<IdString>& AStrings,
                                           char16_t MimeSeparator) const {
  // Held for the whole copy, so the lines come from a single state of the table.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable->SaveToStrings(AStrings, MimeSeparator);
}

bool TIdThreadSafeMimeTable::LoadTypesFromOS() const {
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  return FTable->LoadTypesFromOS();
}

void TIdThreadSafeMimeTable::SetLoadTypesFromOS(bool value) {
  // FillDefaults reads this setting while it builds, and BuildCache goes there only for an empty
  // table without a handler, so set it before the first fill.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable->SetLoadTypesFromOS(value);
}

IdString TIdThreadSafeMimeTable::OSTypesFileName() const {
  // The name is returned by value and copied under the lock, so a change made by another thread
  // cannot disturb the caller's text.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  return FTable->OSTypesFileName();
}

void TIdThreadSafeMimeTable::SetOSTypesFileName(const IdString& value) {
  // The name is used only when FillDefaults runs with loading from the operating system switched
  // on, so it too belongs before the first fill.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable->SetOSTypesFileName(value);
}

TIdMimeTableEvent TIdThreadSafeMimeTable::OnBuildCache() const {
  // The caller gets a copy of the handler; calling that copy directly does not take the lock.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  return FTable->OnBuildCache;
}

void TIdThreadSafeMimeTable::SetOnBuildCache(TIdMimeTableEvent value) {
  // A build that is running in another thread finishes with the old handler before the new one is
  // stored.
  const std::lock_guard<std::recursive_mutex> guard(FLock);
  FTable->OnBuildCache = std::move(value);
}

}  // namespace quolen
