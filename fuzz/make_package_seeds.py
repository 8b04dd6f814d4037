#!/usr/bin/env python3
"""Hostile Office packages, made byte for byte with our own ZIP writer so
that names, flags and declared sizes can say what no honest writer would.

Two uses:

* the seed corpus of fuzz_package, written into fuzz/corpus/package/ (or
  OUT_DIR): the hostile seeds made here and a few small real packages copied
  from the shared corpus (../shared/corpus beside the source folder; skipped
  with a note when it is absent), all from repositories under the Apache-2.0
  or MIT licence:
    poi_56392.docx, poi_WithGIF.docx, poi_duplicate-filename.xlsx
        apache/poi (Apache-2.0)
    tika_testWORD_truncated.docx                apache/tika (Apache-2.0)
    closedxml_picture-webp.xlsx                 ClosedXML/ClosedXML (MIT)
    phpss_grouped_images.xlsx,
    phpss_Zip-Windows-Directory-Separator.xlsx  PHPOffice/PhpSpreadsheet (MIT)
    docxtemplater_loop-example.pptx             open-xml-templating/
                                                docxtemplater (MIT or
                                                GPL-3.0; taken under MIT)
  The output is deterministic: run it again after a change and commit what
  changed.

* the large packages of the memory bench (bench/hostile_bench.sh) and the
  slow memory test of the service, written into DIR as <name>.docx: small
  files that unpack to hundreds of megabytes (see LARGE below). They are
  written piece by piece, so making them takes little memory.

Usage:
  fuzz/make_package_seeds.py [OUT_DIR]
  fuzz/make_package_seeds.py --large DIR [name...]
"""

import io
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
    """One entry: its name as raw bytes, its content (bytes, or a list of
    byte strings written one after another, so that a part of hundreds of
    megabytes can be one small chunk repeated), and what the headers may
    claim instead of the truth."""

    def __init__(self, name, data, deflate=True, flags=0, declared_size=None,
                 declared_crc=None):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data = data
        self.deflate = deflate
        self.flags = flags
        self.declared_size = declared_size
        self.declared_crc = declared_crc

    def chunks(self):
        return [self.data] if isinstance(self.data, bytes) else self.data


def write_zip(entries, comment=b"", out=None):
    """Writes a ZIP archive holding `entries` in order to the binary file
    `out`; without one, returns its bytes. Stored entries are streamed; a
    deflated entry is held compressed until its header is written."""
    if out is None:
        buffer = io.BytesIO()
        write_zip(entries, comment, buffer)
        return buffer.getvalue()
    offset = 0
    central = bytearray()
    count = 0
    for e in entries:
        crc = 0
        size = 0
        if e.deflate:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            body = []
            for chunk in e.chunks():
                crc = zlib.crc32(chunk, crc)
                size += len(chunk)
                body.append(c.compress(chunk))
            body.append(c.flush())
            method = 8
        else:
            for chunk in e.chunks():
                crc = zlib.crc32(chunk, crc)
                size += len(chunk)
            body = e.chunks()
            method = 0
        if e.declared_crc is not None:
            crc = e.declared_crc
        if e.declared_size is not None:
            size = e.declared_size
        body_size = sum(len(b) for b in body)
        fields = struct.pack("<HHHHHIII", 20, e.flags, method, DOS_TIME,
                             DOS_DATE, crc, body_size, size)
        local = (b"PK\x03\x04" + fields + struct.pack("<HH", len(e.name), 0) +
                 e.name)
        out.write(local)
        for b in body:
            out.write(b)
        central += b"PK\x01\x02" + struct.pack("<H", 20) + fields
        central += struct.pack("<HHHHHII", len(e.name), 0, 0, 0, 0, 0, offset)
        central += e.name
        offset += len(local) + body_size
        count += 1
    out.write(central)
    out.write(b"PK\x05\x06" +
              struct.pack("<HHHHIIH", 0, 0, count, count, len(central), offset,
                          len(comment)))
    out.write(comment)


def png(width, height, color_type, bit_depth, rows):
    """A PNG from its filtered rows (each starting with its filter byte):
    bytes, or a list of byte strings compressed one after another."""

    def chunk(kind, data):
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", crc)

    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0,
                       0)
    c = zlib.compressobj(9)
    pixels = b"".join(
        c.compress(r) for r in ([rows] if isinstance(rows, bytes) else rows))
    pixels += c.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", pixels) + chunk(b"IEND", b""))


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


def huge_gray_jpeg(width=15000, height=15000, scan_bytes=64):
    """A baseline gray JPEG whose frame declares width x height but whose
    scan stops after `scan_bytes` bytes of blocks (no end marker): a few
    hundred bytes that ask a decoder for 225 million pixels."""
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + b"\x01" * 64
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1)
    sof += b"\x01\x11\x00"
    # One code of one bit each: DC difference category 0, AC end of block.
    dc = b"\xff\xc4" + struct.pack(">H", 20) + b"\x00" + b"\x01" + b"\x00" * 15
    dc += b"\x00"
    ac = b"\xff\xc4" + struct.pack(">H", 20) + b"\x10" + b"\x01" + b"\x00" * 15
    ac += b"\x00"
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00" + b"\x00\x3f\x00"
    return b"\xff\xd8" + dqt + sof + dc + ac + sos + b"\x00" * scan_bytes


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


def docx(media, extra=(), extent=(1828800, 1371600)):
    """A Word package showing each (name, bytes) of `media` at `extent`
    (width, height in EMU; 2 x 1.5 inches unless said), followed by the
    `extra` entries."""
    drawings = "".join(
        '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="%d" cy="%d"/>'
        '<a:graphic><a:graphicData><pic:pic><pic:blipFill>'
        '<a:blip r:embed="rIdImg%d"/></pic:blipFill></pic:pic>'
        '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>' %
        (extent[0], extent[1], i) for i in range(len(media)))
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


def large_docx(media, extra=(), tail=(), deflate=True):
    """The entries of a Word package for the memory bench: each (name, bytes)
    of `media` shown about 5.5 inches square, then `extra`; the chunks of
    `tail` are appended to the document's body. Every entry is deflated, or
    with deflate=False stored."""
    entries = docx(media, extra, extent=(5000000, 5000000))
    for e in entries:
        e.deflate = deflate
        if e.name == b"word/document.xml" and tail:
            head, end = e.data.rsplit(b"</w:body>", 1)
            e.data = [head, *tail, b"</w:body>" + end]
    return entries


def small_picture():
    """A sound 640 x 480 PNG: the one picture of the packages whose weight
    is elsewhere, so that their jobs go on to the rebuild."""
    rows = [b"\x00" + bytes(((x * 7 + y * 3) & 0xFF, (x + y) & 0xFF,
                              (x * y) & 0xFF)[c]
                             for x in range(640) for c in range(3))
            for y in range(480)]
    return [("word/media/image1.png", png(640, 480, 2, 8, rows))]


def png4():
    # One picture made once and shown four times: 675 MB of rows each.
    row = b"\x00" + b"\x80" * (15000 * 3)
    picture = png(15000, 15000, 2, 8, [row] * 15000)
    return large_docx([("word/media/image%d.png" % (i + 1), picture)
                       for i in range(4)])


def rels10():
    rels = (RELS_HEAD.encode() +
            b'<Relationship Id="a" Target="b"/>' * (1060000 // 33) +
            b"</Relationships>")
    return large_docx(small_picture(), [
        Entry("word/_rels/x%d.xml.rels" % i, rels) for i in range(10)])


def keptpic():
    # A small PNG carrying 200 MB of text in a stored part no drawing
    # shows: no preset replaces it, so every rebuild reads it whole and
    # strips the text.
    head = png(8, 8, 2, 8, [b"\x00" + b"\x40" * 24] * 8)
    text = [b"Comment\0"] + [b"x" * MiB] * 200
    crc = zlib.crc32(b"tEXt")
    for piece in text:
        crc = zlib.crc32(piece, crc)
    size = sum(len(piece) for piece in text)
    chunks = ([head[:33], struct.pack(">I", size) + b"tEXt", *text,
               struct.pack(">I", crc & 0xFFFFFFFF) + head[33:]])
    entries = large_docx(small_picture(),
                         [Entry("word/media/kept.png", chunks)])
    # Stored: deflated, 200 MB of text would pass for a bomb.
    entries[-1].deflate = False
    return entries


# name -> its entries; each package is 2 KB to 1.4 MB (storedxml: 300 MB,
# keptpic: 200 MB).
LARGE = {
    # A 2 KB JPEG declaring 15000 x 15000 pixels, cut short.
    "truncjpeg": lambda: large_docx([("word/media/image1.jpeg",
                                      huge_gray_jpeg(scan_bytes=2000))]),
    # Four valid 15000 x 15000 PNGs.
    "png4": png4,
    # Ten picture parts of 140 MB of zeros each.
    "picbomb": lambda: large_docx([("word/media/image%d.jpeg" % (i + 1),
                                    [b"\xff\xd8\xff\xe0"] +
                                    [bytes(MiB)] * 140) for i in range(10)]),
    # A 500 MB document.xml deflated to 0.5 MB.
    "bigxml": lambda: large_docx(small_picture(), tail=[
        b"<w:p><w:r><w:t>", *[b"x" * MiB] * 500, b"</w:t></w:r></w:p>"]),
    # A stored 300 MB document.xml.
    "storedxml": lambda: large_docx(small_picture(),
                                    tail=[b"<w:p/>" * (MiB // 6)] * 300,
                                    deflate=False),
    # Ten relationship parts of 1.06 MB.
    "rels10": rels10,
    # A sound picture and a stored 200 MB picture part that is kept.
    "keptpic": keptpic,
}


def write_large(out_dir, names):
    os.makedirs(out_dir, exist_ok=True)
    for name in names or LARGE:
        if name not in LARGE:
            sys.exit("unknown package %r: one of %s" % (name, ", ".join(LARGE)))
        with open(os.path.join(out_dir, name + ".docx"), "wb") as f:
            write_zip(LARGE[name](), out=f)


def write_seeds(out_dir):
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


def main():
    args = sys.argv[1:]
    if args[:1] == ["--large"]:
        if len(args) < 2:
            sys.exit(__doc__)
        write_large(args[1], args[2:])
    else:
        write_seeds(args[0] if args else os.path.join(HERE, "corpus",
                                                       "package"))


if __name__ == "__main__":
    main()
