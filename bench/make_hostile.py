#!/usr/bin/env python3
"""Hostile Word packages for bench/hostile_bench.sh, written into DIR:

  truncjpeg.docx  a 2 KB JPEG declaring 15000 x 15000 pixels, cut short
  png4.docx       four valid 15000 x 15000 PNGs (26 KB in all)
  picbomb.docx    ten picture parts of 140 MB of zeros each (1.4 MB)
  bigxml.docx     a 500 MB document.xml deflated to 0.5 MB
  storedxml.docx  a stored 300 MB document.xml
  rels10.docx     ten relationship parts of 1.06 MB

  bench/make_hostile.py DIR [name...]
"""
import os, struct, sys, zipfile, zlib

CT = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
      '<Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="png" ContentType="image/png"/>'
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
RELS_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
IMAGE = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/image'
NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"')


def doc_rels(n, ext):
    return RELS_HEAD + ''.join(f'<Relationship Id="rId{i + 10}" Type="{IMAGE}" Target="media/image{i}.{ext}"/>' for i in range(n)) + '</Relationships>'


def document(n, extra=''):
    pics = ''.join('<w:p><w:r><w:drawing><wp:inline><wp:extent cx="5000000" cy="5000000"/><a:graphic><a:graphicData><pic:pic><pic:blipFill>'
                   f'<a:blip r:embed="rId{i + 10}"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>' for i in range(n))
    return f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document {NS}><w:body>{pics}{extra}</w:body></w:document>'


def write(path, media, ext, docxml=None, stored=False, extra=()):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', CT)
        z.writestr('_rels/.rels', RELS)
        z.writestr('word/document.xml', docxml if docxml is not None else document(len(media)))
        z.writestr('word/_rels/document.xml.rels', doc_rels(len(media), ext))
        for i, m in enumerate(media):
            z.writestr(f'word/media/image{i}.{ext}', m)
        for name, content in extra:
            z.writestr(name, content)


def png(w, h):
    row = b'\x00' + b'\x80' * (w * 3)
    c = zlib.compressobj(9)
    data = b''.join(c.compress(row) for _ in range(h)) + c.flush()
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', data) + chunk(b'IEND', b'')


# A baseline 8 x 8 gray JPEG, made once with libjpeg; its frame header is
# patched to the size wanted.
SMALL_JPEG = bytes.fromhex(
    'ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c1912130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432'
    'ffc0000b080008000801011100ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b5100002010303020403050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa'
    'ffda0008010100003f00d2cf20ffd9')


def jpeg_declaring(w, h):
    j = bytearray(SMALL_JPEG)
    sof = j.index(b'\xff\xc0')
    struct.pack_into('>HH', j, sof + 5, h, w)
    return bytes(j[:-2]) + b'\x00' * 2000  # no end marker: the data stops short


CASES = {
    'truncjpeg': lambda p: write(p, [jpeg_declaring(15000, 15000)], 'jpeg'),
    'png4': lambda p: write(p, [png(15000, 15000) for _ in range(4)], 'png'),
    'picbomb': lambda p: write(p, [b'\xff\xd8\xff\xe0' + b'\0' * (140 << 20) for _ in range(10)], 'jpeg'),
    'bigxml': lambda p: write(p, [jpeg_declaring(64, 64)], 'jpeg', docxml=document(1, '<w:p><w:r><w:t>' + 'x' * (500 << 20) + '</w:t></w:r></w:p>')),
    'storedxml': lambda p: write(p, [jpeg_declaring(64, 64)], 'jpeg', docxml=document(1, '<w:p/>' * ((300 << 20) // 6)), stored=True),
    'rels10': lambda p: write(p, [jpeg_declaring(64, 64)], 'jpeg', extra=[
        (f'word/_rels/x{i}.xml.rels', RELS_HEAD + '<Relationship Id="a" Target="b"/>' * (1060000 // 33) + '</Relationships>') for i in range(10)]),
}

if __name__ == '__main__':
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name in sys.argv[2:] or CASES:
        CASES[name](os.path.join(out, name + '.docx'))
