#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_package into fuzz/corpus/package/.

Two sorts of seeds:

* a few small real packages copied from the shared corpus (../shared/corpus
  beside the source folder; skipped with a note when it is absent), all from
  repositories under the Apache-2.0 or MIT licence:
    poi_56392.docx, poi_WithGIF.docx, poi_duplicate-filename.xlsx
        apache/poi (Apache-2.0)
    tika_testWORD_truncated.docx                apache/tika (Apache-2.0)
    closedxml_picture-webp.xlsx                 ClosedXML/ClosedXML (MIT)
    phpss_grouped_images.xlsx,
    phpss_Zip-Windows-Directory-Separator.xlsx  PHPOffice/PhpSpreadsheet (MIT)
    docxtemplater_loop-example.pptx             open-xml-templating/
                                                docxtemplater (MIT or
                                                GPL-3.0; taken under MIT)
* hostile packages made here, byte for byte, with our own ZIP writer, so that
  names, flags and declared sizes can say what no honest writer would.

The output is deterministic: run it again after a change and commit what
changed. Usage: fuzz/make_package_seeds.py [OUT_DIR]
"""

import os
import shutil
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED_CORPUS = os.path.join(HERE, "..", "..", "shared", "corpus")

REAL_SEEDS = [
    "docx/poi_56392.docx",
    "docx/poi_WithGIF.docx",
    "broken/poi_duplicate-filename.xlsx",
    "broken/tika_testWORD_truncated.docx",
    "xlsx/closedxml_picture-webp.xlsx",
    "xlsx/phpss_grouped_images.xlsx",
    "broken/phpss_Zip-Windows-Directory-Separator.xlsx",
    "pptx/docxtemplater_loop-example.pptx",
]

MiB = 1 << 20
# The reader's limits (src/ooxml/zipio.h), for sizes just past them.
MAX_PART_BYTES = 512 * MiB
RATIO_CHECK_FROM = 64 * MiB

# DOS date 1980-01-01, time 00:00.
DOS_TIME, DOS_DATE = 0, (0 << 9) | (1 << 5) | 1


class Entry:
    """One entry: its name as raw bytes, its content, and what the headers
    may claim instead of the truth."""

    def __init__(self, name, data, deflate=True, flags=0, declared_size=None,
                 declared_crc=None):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data
        self.deflate = deflate
        self.flags = flags
        self.declared_size = declared_size
        self.declared_crc = declared_crc


def write_zip(entries, comment=b""):
    """The bytes of a ZIP archive holding `entries` in order."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        if e.deflate:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            body = c.compress(e.data) + c.flush()
            method = 8
        else:
            body = e.data
            method = 0
        crc = e.declared_crc if e.declared_crc is not None else (
            zlib.crc32(e.data) & 0xFFFFFFFF)
        size = e.declared_size if e.declared_size is not None else len(e.data)
        offset = len(out)
        fields = struct.pack("<HHHHHIII", 20, e.flags, method, DOS_TIME,
                             DOS_DATE, crc, len(body), size)
        out += b"PK\x03\x04" + fields + struct.pack("<HH", len(e.name), 0)
        out += e.name + body
        central += b"PK\x01\x02" + struct.pack("<H", 20) + fields
        central += struct.pack("<HHHHHII", len(e.name), 0, 0, 0, 0, 0, offset)
        central += e.name
    cd_offset = len(out)
    out += central
    out += b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries),
                                       len(entries), len(central), cd_offset,
                                       len(comment))
    out += comment
    return bytes(out)


def png(width, height, color_type, bit_depth, rows):
    """A PNG from its filtered rows (each starting with its filter byte)."""

    def chunk(kind, data):
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", crc)

    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0,
                       0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def photo_png(width=64, height=48, seed=1):
    """A colourful RGB picture with grain: a photo the balanced preset turns
    into a smaller JPEG."""
    rows = bytearray()
    state = seed
    for y in range(height):
        rows.append(0)
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            g = (state >> 16) % 41 - 20
            r = 40 + x * 215 // width + g
            gr = 230 - y * 200 // height + g
            b = (x * 3 + y * 5) % 90 + g
            rows += bytes(max(0, min(255, v)) for v in (r, gr, b))
    return png(width, height, 2, 8, bytes(rows))


def huge_gray_jpeg(width=15000, height=15000):
    """A baseline gray JPEG whose frame declares width x height but whose
    scan stops after a few blocks (no end marker): a few hundred bytes that
    ask a decoder for 225 million pixels."""
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + b"\x01" * 64
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1)
    sof += b"\x01\x11\x00"
    # One code of one bit each: DC difference category 0, AC end of block.
    dc = b"\xff\xc4" + struct.pack(">H", 20) + b"\x00" + b"\x01" + b"\x00" * 15
    dc += b"\x00"
    ac = b"\xff\xc4" + struct.pack(">H", 20) + b"\x10" + b"\x01" + b"\x00" * 15
    ac += b"\x00"
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00" + b"\x00\x3f\x00"
    return b"\xff\xd8" + dqt + sof + dc + ac + sos + b"\x00" * 64


CT_HEAD = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
           '<Types xmlns="http://schemas.openxmlformats.org/package/2006/'
           'content-types">'
           '<Default Extension="rels" ContentType="application/'
           'vnd.openxmlformats-package.relationships+xml"/>'
           '<Default Extension="xml" ContentType="application/xml"/>'
           '<Default Extension="png" ContentType="image/png"/>'
           '<Default Extension="jpeg" ContentType="image/jpeg"/>')
RELS_HEAD = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<Relationships xmlns="http://schemas.openxmlformats.org/'
             'package/2006/relationships">')
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
IMAGE_REL = REL_NS + "/image"


def rel(rid, kind, target):
    return '<Relationship Id="%s" Type="%s" Target="%s"/>' % (rid, kind,
                                                               target)


def docx(media, extra=()):
    """A Word package showing each (name, bytes) of `media` 2 x 1.5 inches,
    followed by the `extra` entries."""
    drawings = "".join(
        '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="1828800" '
        'cy="1371600"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>'
        '<a:blip r:embed="rIdImg%d"/></pic:blipFill></pic:pic>'
        '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>' % i
        for i in range(len(media)))
    document = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<w:document xmlns:w="http://schemas.openxmlformats.org/'
        'wordprocessingml/2006/main" xmlns:r="' + REL_NS + '" '
        'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/'
        'wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/'
        'drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/'
        'drawingml/2006/picture"><w:body><w:p><w:r><w:t>证件扫描件</w:t>'
        '</w:r></w:p>' + drawings + '</w:body></w:document>')
    doc_rels = RELS_HEAD + "".join(
        rel("rIdImg%d" % i, IMAGE_REL, name[len("word/"):])
        for i, (name, _) in enumerate(media)) + "</Relationships>"
    entries = [
        Entry("[Content_Types].xml", (
            CT_HEAD + '<Override PartName="/word/document.xml" ContentType='
            '"application/vnd.openxmlformats-officedocument.'
            'wordprocessingml.document.main+xml"/></Types>').encode()),
        Entry("_rels/.rels", (RELS_HEAD + rel(
            "rId1", REL_NS + "/officeDocument", "word/document.xml") +
                              "</Relationships>").encode()),
        Entry("word/document.xml", document.encode()),
        Entry("word/_rels/document.xml.rels", doc_rels.encode()),
        Entry("docProps/core.xml", (
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/'
            'package/2006/metadata/core-properties" xmlns:dc="http://purl.org'
            '/dc/elements/1.1/"><dc:creator>张三</dc:creator>'
            '</cp:coreProperties>').encode()),
    ]
    entries += [Entry(name, data, deflate=False) for name, data in media]
    entries += list(extra)
    return entries


def pptx(media, extra=()):
    """A presentation with one slide showing each (name, bytes) of
    `media`, followed by the `extra` entries."""
    pics = "".join(
        '<p:pic><p:nvPicPr><p:cNvPr id="%d" name="图片%d"/><p:cNvPicPr/>'
        '<p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="rIdImg%d"/>'
        '</p:blipFill><p:spPr><a:xfrm><a:off x="0" y="0"/>'
        '<a:ext cx="4572000" cy="3429000"/></a:xfrm></p:spPr></p:pic>' %
        (i + 2, i, i) for i in range(len(media)))
    ns = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
          'xmlns:r="' + REL_NS + '" xmlns:p="http://schemas.openxmlformats.'
          'org/presentationml/2006/main"')
    slide = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<p:sld ' + ns + '><p:cSld><p:spTree>' + pics +
             '</p:spTree></p:cSld></p:sld>')
    presentation = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<p:presentation ' + ns + '><p:sldIdLst><p:sldId id="256" '
        'r:id="rId2"/></p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/>'
        '</p:presentation>')
    entries = [
        Entry("[Content_Types].xml", (
            CT_HEAD + '<Override PartName="/ppt/presentation.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.'
            'presentationml.presentation.main+xml"/></Types>').encode()),
        Entry("_rels/.rels", (RELS_HEAD + rel(
            "rId1", REL_NS + "/officeDocument", "ppt/presentation.xml") +
                              "</Relationships>").encode()),
        Entry("ppt/presentation.xml", presentation.encode()),
        Entry("ppt/_rels/presentation.xml.rels", (RELS_HEAD + rel(
            "rId2", REL_NS + "/slide", "slides/slide1.xml") +
                                                  "</Relationships>").encode()),
        Entry("ppt/slides/slide1.xml", slide.encode()),
        Entry("ppt/slides/_rels/slide1.xml.rels", (RELS_HEAD + "".join(
            rel("rIdImg%d" % i, IMAGE_REL, "../media/" + name.split("/")[-1])
            for i, (name, _) in enumerate(media)) +
                                                   "</Relationships>").encode()),
    ]
    entries += [Entry(name, data, deflate=False) for name, data in media]
    entries += list(extra)
    return entries


def xlsx(media, extra=()):
    """A workbook with one sheet whose drawing shows each (name, bytes) of
    `media`, followed by the `extra` entries."""
    ns = ('xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/'
          'spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/'
          'drawingml/2006/main" xmlns:r="' + REL_NS + '"')
    pics = "".join(
        '<xdr:oneCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:colOff>0'
        '</xdr:colOff><xdr:row>1</xdr:row><xdr:rowOff>0</xdr:rowOff>'
        '</xdr:from><xdr:ext cx="2743200" cy="1828800"/><xdr:pic>'
        '<xdr:nvPicPr><xdr:cNvPr id="%d" name="Picture %d"/><xdr:cNvPicPr/>'
        '</xdr:nvPicPr><xdr:blipFill><a:blip r:embed="rIdImg%d"/>'
        '</xdr:blipFill><xdr:spPr><a:xfrm><a:off x="0" y="0"/>'
        '<a:ext cx="2743200" cy="1828800"/></a:xfrm></xdr:spPr></xdr:pic>'
        '<xdr:clientData/></xdr:oneCellAnchor>' % (i + 2, i, i)
        for i in range(len(media)))
    sheet_ns = ('xmlns="http://schemas.openxmlformats.org/spreadsheetml/'
                '2006/main" xmlns:r="' + REL_NS + '"')
    entries = [
        Entry("[Content_Types].xml", (
            CT_HEAD + '<Override PartName="/xl/workbook.xml" ContentType='
            '"application/vnd.openxmlformats-officedocument.spreadsheetml.'
            'sheet.main+xml"/></Types>').encode()),
        Entry("_rels/.rels", (RELS_HEAD + rel(
            "rId1", REL_NS + "/officeDocument", "xl/workbook.xml") +
                              "</Relationships>").encode()),
        Entry("xl/workbook.xml", (
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<workbook ' + sheet_ns + '><sheets><sheet name="表1" '
            'sheetId="1" r:id="rId1"/></sheets></workbook>').encode()),
        Entry("xl/_rels/workbook.xml.rels", (RELS_HEAD + rel(
            "rId1", REL_NS + "/worksheet", "worksheets/sheet1.xml") +
                                             "</Relationships>").encode()),
        Entry("xl/worksheets/sheet1.xml", (
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<worksheet ' + sheet_ns + '><sheetData/><drawing r:id="rId1"/>'
            '</worksheet>').encode()),
        Entry("xl/worksheets/_rels/sheet1.xml.rels", (RELS_HEAD + rel(
            "rId1", REL_NS + "/drawing", "../drawings/drawing1.xml") +
                                                      "</Relationships>"
                                                      ).encode()),
        Entry("xl/drawings/drawing1.xml", (
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<xdr:wsDr ' + ns + '>' + pics + '</xdr:wsDr>').encode()),
        Entry("xl/drawings/_rels/drawing1.xml.rels", (RELS_HEAD + "".join(
            rel("rIdImg%d" % i, IMAGE_REL, "../media/" + name.split("/")[-1])
            for i, (name, _) in enumerate(media)) +
                                                      "</Relationships>"
                                                      ).encode()),
    ]
    entries += [Entry(name, data, deflate=False) for name, data in media]
    entries += list(extra)
    return entries


def hostile_seeds():
    """name -> bytes of every generated seed."""
    photo = photo_png()
    other = photo_png(seed=7)
    seeds = {}

    # A name held twice: the first entry is the package's, for every reader.
    seeds["dup_names.docx"] = write_zip(
        docx([("word/media/image1.png", photo)],
             [Entry("word/media/image1.png", other, deflate=False),
              Entry("word/document.xml", b"<not-the-document/>")]))

    # Names that would write outside the folder of whoever unpacks them.
    seeds["dotdot_names.docx"] = write_zip(
        docx([("word/media/image1.png", photo)],
             [Entry("../../evil.sh", b"#!/bin/sh\nrm -rf ~\n"),
              Entry("word/media/../../../x.png", other, deflate=False),
              Entry("word/./settings.xml", b"<w:settings/>"),
              Entry("..\\..\\evil.bat", b"del *.*\r\n")]))
    seeds["leading_slash.pptx"] = write_zip(
        pptx([("ppt/media/image1.png", photo)],
             [Entry("/ppt/media/image1.png", other, deflate=False),
              Entry("/etc/cron.d/evil", b"* * * * * root true\n"),
              Entry("\\ppt\\media\\image2.png", other, deflate=False)]))
    seeds["drive_letter.xlsx"] = write_zip(
        xlsx([("xl/media/image1.png", photo)],
             [Entry("C:/Windows/evil.dll", b"MZ" + b"\x00" * 62),
              Entry("c:xl\\media\\image1.png", other, deflate=False),
              Entry("xl/media/a\x00b.png", other, deflate=False)]))

    # An archive cut short: local headers without a central directory.
    whole = write_zip(pptx([("ppt/media/image1.png", photo)]))
    seeds["truncated.pptx"] = whole[:len(whole) * 3 // 5]

    # Parts that expand far beyond their stored bytes: one real (4 MiB of
    # spaces in 4 KiB), one that claims 100 MiB from a few bytes, and one
    # that claims more than the largest part the reader takes.
    seeds["zip_bomb.xlsx"] = write_zip(
        xlsx([("xl/media/image1.png", photo)],
             [Entry("xl/sharedStrings.xml", b" " * (4 * MiB)),
              Entry("xl/media/image2.png", other,
                    declared_size=RATIO_CHECK_FROM + 36 * MiB),
              Entry("xl/styles.xml", b"<styleSheet/>",
                    declared_size=MAX_PART_BYTES + 1)]))

    # Sixty pictures of one byte, each claiming just less than the size from
    # which the reader checks the expansion ratio. A reader that makes room
    # for the claim before reading zeroes gigabytes for a 20 KB package.
    seeds["declared_sizes.xlsx"] = write_zip(
        xlsx([("xl/media/image1.png", photo)],
             [Entry("xl/media/claim%d.png" % i, b"x",
                    declared_size=RATIO_CHECK_FROM - 1) for i in range(60)]))

    # 15000 x 15000 pixels declared by a few hundred bytes.
    seeds["huge_jpeg.docx"] = write_zip(
        docx([("word/media/image1.jpeg", huge_gray_jpeg()),
              ("word/media/image2.png", photo)]))

    # Entries flagged as encrypted (the traditional scheme: bit 0).
    seeds["encrypted_entries.docx"] = write_zip(
        docx([("word/media/image1.png", photo)],
             [Entry("word/settings.xml",
                    bytes((i * 131 + 7) & 0xFF for i in range(200)),
                    deflate=False, flags=1)]))
    enc = docx([("word/media/image1.png", photo)])
    enc[-1].flags = 1
    seeds["encrypted_picture.docx"] = write_zip(enc)
    # A password-protected Office file is an OLE container, not a ZIP; here
    # only its signature and a sector of noise.
    seeds["ole_garbage.docx"] = (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(
        (i * 37 + 11) & 0xFF for i in range(1016)))

    # Headers that disagree with the data: a picture holding more bytes than
    # declared, a part whose checksum is wrong.
    seeds["size_lies.docx"] = write_zip(
        docx([("word/media/image1.png", photo)],
             [Entry("word/media/image2.png", other, deflate=False,
                    declared_size=len(other) // 2),
              Entry("word/styles.xml", b"<w:styles/>",
                    declared_crc=0x12345678)]))

    # A name of 18 KB, longer than any the reports show whole.
    seeds["long_name.docx"] = write_zip(
        docx([("word/media/image1.png", photo)],
             [Entry("word/media/" + "图" * 6000 + ".png", other,
                    deflate=False)]))

    seeds["empty.zip"] = write_zip([])
    return seeds


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        HERE, "corpus", "package")
    os.makedirs(out_dir, exist_ok=True)
    for name, data in sorted(hostile_seeds().items()):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    if os.path.isdir(SHARED_CORPUS):
        for rel_path in REAL_SEEDS:
            shutil.copyfile(os.path.join(SHARED_CORPUS, rel_path),
                            os.path.join(out_dir, os.path.basename(rel_path)))
    else:
        print("shared corpus not found: real seeds not copied",
              file=sys.stderr)


if __name__ == "__main__":
    main()
