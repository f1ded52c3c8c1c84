#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is named after the branch it reaches. The byte layouts are those
decoded by fuzz_blend.cpp, fuzz_gain.cpp, fuzz_actionfile.cpp, fuzz_report.cpp
and fuzz_registration.cpp (see fuzzsupport.h for the value encoding);
fuzz_homographyfile.cpp and fuzz_exiffocal.cpp read their input as the file
itself. Inputs found by fuzzing are copied into the corpus folders by hand
and are not written here: crash-*, each a fault that was mended, and
found-*, which reach branches the seeds miss.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# --- values, as ByteReader::value() decodes them ---------------------------


def value(x):
    """One decoded value: exact encodings where they exist, else raw bits."""
    if isinstance(x, str):
        return {"nan": bytes([6, 0]), "inf": bytes([7, 0]), "-inf": bytes([7, 1])}[x]
    if x == 0:
        return bytes([0, 0])
    if x in (1, -1):
        return bytes([1, 0 if x > 0 else 1])
    if float(x * 4).is_integer() and -128 <= x * 4 <= 127:
        return bytes([2, 0, int(x * 4) & 0xFF])
    if float(x * 16).is_integer() and -32768 <= x * 16 <= 32767:
        return bytes([3, 0]) + struct.pack("<h", int(x * 16))
    return bytes([4, 0]) + struct.pack("<d", x)


def power_of_ten(exponent, negative=False):
    return bytes([5, 1 if negative else 0, exponent + 40])


def values(*xs):
    return b"".join(x if isinstance(x, bytes) else value(x) for x in xs)


# --- fuzz_blend -------------------------------------------------------------

F = {
    "Invalid": 0, "Mono": 1, "MonoLSB": 2, "Indexed8": 3, "RGB32": 4, "ARGB32": 5, "ARGB32_Premultiplied": 6,
    "RGB16": 7, "RGB888": 13, "RGBA8888": 17, "A2RGB30_Premultiplied": 22, "Alpha8": 23, "Grayscale8": 24,
    "RGBA64": 26, "Grayscale16": 28, "RGBA16FPx4": 31, "RGBA32FPx4": 34,
}
OPAQUE, NOISE, RAW, UNIFORM, PADDED = range(5)
WARP, WARP_DEVICE, MULTIBAND, GRADIENT, PANORAMA_MULTIBAND, PANORAMA_GRADIENT = range(6)


def image(fmt="ARGB32", width=24, height=18, contents=OPAQUE, seed=1):
    selector = 0 if fmt is None else F[fmt]
    return bytes([selector, width, height, contents]) + struct.pack("<I", seed)


def free(*m):
    return bytes([0]) + values(*m)


def translation(dx, dy):
    return bytes([1]) + values(dx, dy)


def similarity(sx, sy, angle_byte, dx, dy, flags=0):
    return bytes([2, flags]) + values(sx, sy) + bytes([angle_byte]) + values(dx, dy)


def rank_one(u1, u2, v1, v2, epsilon, dx=0, dy=0):
    return bytes([3]) + values(u1, u2, v1, v2, epsilon, dx, dy)


def corner_at_infinity(corner, a, b, offset, dx=0, dy=0):
    return bytes([4, corner]) + values(a, b, offset, dx, dy)


def perspective(m11, m12, m21, m22, m13, m23, dx, dy):
    return bytes([5]) + values(m11, m12, m21, m22, m13, m23, dx, dy)


def blend(op, src, ref, transform, center=0.5, record=0):
    return bytes([op]) + src + ref + transform + values(center) + bytes([record])


BLEND = {
    "warp-identity": blend(WARP, image(), image(), free(1, 0, 0, 0, 1, 0, 0, 0, 1)),
    "warp-rotation-rgb888": blend(WARP, image("RGB888", 20, 15), image(), similarity(1.5, 1.5, 21, 3.25, -2)),
    "warp-mirrored-indexed8": blend(WARP, image("Indexed8", 16, 16, RAW), image(), similarity(1, 1, 0, 0, 0, flags=1)),
    "warp-singular": blend(WARP, image(), image(), free(0, 0, 0, 0, 1, 0, 0, 0, 1)),
    "warp-near-singular": blend(WARP, image(), image(), rank_one(1, 2, 3, 1, 1e-9)),
    "warp-corner-at-infinity": blend(WARP, image(), image(), corner_at_infinity(2, 0.25, 0.5, 0)),
    "warp-nan": blend(WARP, image(), image(), free("nan", 0, 0, 0, 1, 0, 0, 0, 1)),
    "warp-huge-scale": blend(WARP, image(), image(), similarity(power_of_ten(6), power_of_ten(6), 0, 0, 0)),
    "warp-tiny-scale": blend(WARP, image(), image(), similarity(power_of_ten(-30), power_of_ten(-30), 0, 0, 0)),
    "warp-infinite-translation": blend(WARP, image(), image(), translation("inf", 0)),
    "warp-beyond-int": blend(WARP, image(), image(), translation(3e9, 0)),
    "warp-null-image": blend(WARP, image(None), image(), translation(1, 1)),
    "warp-zero-width": blend(WARP, image("ARGB32", 0, 10), image(), translation(1, 1)),
    "warp-float-raw": blend(WARP, image("RGBA32FPx4", 12, 9, RAW), image(), similarity(0.75, 1.25, 40, 0.5, 0.5)),
    "warp-perspective-a2rgb30": blend(WARP, image("A2RGB30_Premultiplied", 30, 20, NOISE), image(),
                                      perspective(1, 0.1, -0.1, 1, 2, 1, 4, 4)),
    "warpdevice-upload": blend(WARP_DEVICE, image("ARGB32", 10, 10, NOISE), image(), similarity(1, 1, 10, 0, 0)),
    "warpdevice-padded": blend(WARP_DEVICE, image("ARGB32", 10, 7, PADDED), image(), translation(0.5, 0.5)),
    "warpdevice-no-buffer": blend(WARP_DEVICE, image(), image(), translation(0, 0), record=1),
    "warpdevice-negative-width": blend(WARP_DEVICE, image(), image(), translation(0, 0), record=2),
    "warpdevice-empty-record": blend(WARP_DEVICE, image(), image(), translation(0, 0), record=3),
    "multiband-source-right": blend(MULTIBAND, image("ARGB32", 64, 48, OPAQUE, 2), image("ARGB32", 64, 48, OPAQUE, 3),
                                    translation(20, 5)),
    "multiband-source-left": blend(MULTIBAND, image("RGB32", 40, 30, UNIFORM, 4), image("RGB888", 40, 30, UNIFORM, 5),
                                   translation(-12.5, 3.25)),
    "multiband-identity": blend(MULTIBAND, image("ARGB32", 33, 21, OPAQUE, 6), image("ARGB32", 33, 21, OPAQUE, 6),
                                translation(0, 0)),
    "multiband-no-overlap": blend(MULTIBAND, image(), image(), translation(500, 0)),
    "multiband-edge-touching": blend(MULTIBAND, image("ARGB32", 24, 18), image("ARGB32", 24, 18), translation(24, 0)),
    "multiband-rotated-formats": blend(MULTIBAND, image("RGB16", 48, 36, NOISE, 7), image("Grayscale8", 50, 40, RAW, 8),
                                       similarity(0.9, 1.1, 12, 10, -6)),
    "multiband-padded-rows": blend(MULTIBAND, image("ARGB32", 30, 20, PADDED, 9), image("ARGB32", 30, 20, PADDED, 10),
                                   translation(7, 2)),
    "multiband-mirrored": blend(MULTIBAND, image("ARGB32_Premultiplied", 32, 24, NOISE, 11), image("RGBA64", 32, 24),
                                similarity(1, 1, 0, 40, 0, flags=1)),
    "multiband-bow-tie": blend(MULTIBAND, image(), image(), corner_at_infinity(1, 0.05, 0, 0.5)),
    "multiband-near-singular": blend(MULTIBAND, image(), image(), rank_one(1, 1, 1, 1, 1e-6, 5, 5)),
    "multiband-null-reference": blend(MULTIBAND, image(), image(None), translation(3, 3)),
    "gradient-translation": blend(GRADIENT, image("ARGB32", 64, 48, OPAQUE, 12), image("ARGB32", 64, 48, OPAQUE, 13),
                                  translation(20, 5)),
    "gradient-rotation-nan-weight": blend(GRADIENT, image(), image(), similarity(1, 1, 20, 6, 3), center="nan"),
    "gradient-infinite-weight": blend(GRADIENT, image(), image(), translation(8, 8), center="inf"),
    "gradient-negative-weight": blend(GRADIENT, image(), image(), translation(-8, 4), center=-3),
    "gradient-mono": blend(GRADIENT, image("Mono", 40, 30, RAW, 14), image("MonoLSB", 40, 30, RAW, 15),
                           similarity(1, 1, 5, 10, 0)),
    "gradient-perspective": blend(GRADIENT, image("RGBA8888", 40, 30, NOISE, 16), image("RGB888", 40, 30),
                                  perspective(1, 0, 0, 1, 4, -3, 12, 2)),
    "gradient-identity-translucent": blend(GRADIENT, image("ARGB32", 20, 20, NOISE, 17),
                                           image("ARGB32", 20, 20, NOISE, 17), translation(0, 0)),
    "panorama-multiband-shifted": blend(PANORAMA_MULTIBAND, image("ARGB32", 64, 48, OPAQUE, 18),
                                        image("ARGB32", 64, 48, OPAQUE, 19), translation(40, 6)),
    # Stretched to 576 rows: joined in two bands.
    "panorama-multiband-tall-bands": blend(PANORAMA_MULTIBAND, image("ARGB32", 64, 64, NOISE, 20),
                                           image("RGB32", 64, 64, OPAQUE, 21), similarity(1, 9, 0, 30, 0)),
    "panorama-multiband-beyond-limit": blend(PANORAMA_MULTIBAND, image(), image(), translation(5000, 0)),
    "panorama-multiband-horizon": blend(PANORAMA_MULTIBAND, image(), image(), corner_at_infinity(2, 0.25, 0.5, 0)),
    "panorama-multiband-null-photo": blend(PANORAMA_MULTIBAND, image(None), image(), translation(4, 4)),
    "panorama-gradient-rotated": blend(PANORAMA_GRADIENT, image("RGB888", 50, 40, NOISE, 22),
                                       image("ARGB32", 50, 40, NOISE, 23), similarity(1, 1, 10, 25, -8)),
    "gradient-alpha8-grayscale16": blend(GRADIENT, image("Alpha8", 16, 16, RAW), image("Grayscale16", 16, 16, RAW),
                                         translation(4.5, 4.5)),
    "gradient-singular": blend(GRADIENT, image(), image(), rank_one(1, 1, 1, 1, 0)),
}

# --- fuzz_gain --------------------------------------------------------------

RAW16, OPAQUE8, ALPHAS, FROM_INPUT = range(4)
SAME, OWN, COPY = range(3)


def side(n):
    return n + 2


def gain(w1, h1, second=SAME, w2=0, h2=0, without=0, style1=OPAQUE8, seed1=1, style2=OPAQUE8, seed2=2,
         samples1=b"", samples2=b""):
    out = bytes([side(w1), side(h1), second])
    if second == OWN:
        out += bytes([side(w2), side(h2)])
    out += bytes([without])
    if w1 > 0 and h1 > 0:
        out += bytes([style1]) + struct.pack("<I", seed1) + samples1
    if second == SAME:
        w2, h2 = w1, h1
    if second != COPY and w2 > 0 and h2 > 0:
        out += bytes([style2]) + struct.pack("<I", seed2) + samples2
    return out


def samples(*pixels):
    return b"".join(struct.pack("<4h", *p) for p in pixels)


GAIN = {
    "opaque-different-means": gain(8, 6, OWN, 8, 6, style1=OPAQUE8, seed1=3, style2=OPAQUE8, seed2=4),
    "copy-equal-means": gain(9, 7, COPY, style1=ALPHAS, seed1=5),
    "mixed-alphas": gain(12, 10, OWN, 12, 10, style1=ALPHAS, seed1=6, style2=ALPHAS, seed2=7),
    "raw-samples": gain(16, 4, OWN, 16, 4, style1=RAW16, seed1=8, style2=RAW16, seed2=9),
    "zero-width": gain(0, 5),
    "negative-height": gain(4, -2),
    "second-smaller": gain(6, 6, OWN, 5, 6, seed1=10, seed2=11),
    "second-larger": gain(5, 5, OWN, 9, 8, seed1=12, seed2=13),
    "second-empty": gain(5, 5, OWN, 0, 3, seed1=14),
    "first-without-buffer": gain(4, 4, SAME, without=1),
    "second-without-buffer": gain(4, 4, COPY, without=2),
    "thirds-not-truncated": gain(2, 1, OWN, 2, 1, style1=FROM_INPUT, style2=FROM_INPUT,
                                 samples1=samples((1, 1, 2, 255), (0, 0, 0, 0)),
                                 samples2=samples((3, 3, 3, 255), (9, 9, 9, 255))),
    "alpha-254-not-opaque": gain(2, 1, OWN, 2, 1, style1=FROM_INPUT, style2=FROM_INPUT,
                                 samples1=samples((10, 20, 30, 254), (40, 50, 60, 255)),
                                 samples2=samples((70, 80, 90, 255), (1, 2, 3, 254))),
    "extreme-values": gain(2, 2, OWN, 2, 2, style1=FROM_INPUT, style2=FROM_INPUT,
                           samples1=samples((32767, 32767, 32767, 255), (-32768, -32768, -32768, 255),
                                            (300, -5, 128, 128), (0, 0, 0, 32767)),
                           samples2=samples((-32768, -32768, -32768, 255), (32767, 32767, 32767, 255),
                                            (1, 2, 3, -1), (5, 5, 5, -32768))),
}

# --- fuzz_actionfile --------------------------------------------------------

DECL = '<?xml version="1.0" encoding="UTF-8"?>\n'
ACTION = {
    "empty": b"",
    "one-action": DECL + '<Actions><Action name="Paste" guid="{paste}"/></Actions>\n',
    "groups-disabled": DECL + "<Actions>\n" + "".join(
        f'  <Action name="{n}" guid="{{{n}}}"/>\n'
        for n in ["Save", "Undo", "Copy", "Clip", "Lasso Tool", "Feather", "Brush Tool", "Text Tool", "Zoom"]
    ) + "</Actions>\n",
    "duplicates": DECL + '<Actions><Action name="Save" guid="{a}"/><Action name="Save" guid="{b}"/>'
    '<Action name="L" guid="{s}"/><Action name="R" guid="{s}"/><Action guid="{n}"/><Action name="G"/></Actions>',
    "nested-and-other-tags": DECL + '<Menu><Group><Action name="Deep" guid="{deep}"/></Group>'
    '<action name="lower" guid="{l}"/><x:Action name="prefixed" guid="{p}"/><Action name="Top" guid="{t}"/></Menu>',
    "root-is-action": '<Action name="Root" guid="{root}"><Action name="Child" guid="{c}"/></Action>',
    "utf16-bom": ('<?xml version="1.0" encoding="UTF-16"?>\n<Actions><Action name="\u010cesky" guid="{cz}"/>'
                  '<Action name="\u65e5\u672c" guid="{jp}"/></Actions>\n').encode("utf-16"),
    "entity-declaration": DECL + '<!DOCTYPE Actions [<!ENTITY a "Save">]><Actions><Action name="&a;" guid="{e}"/>'
    '</Actions>',
    "laughs": DECL + '<!DOCTYPE l [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">'
    '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]><Actions><Action name="&c;" guid="{l}"/></Actions>',
    "external-entity": DECL + '<!DOCTYPE Actions [<!ENTITY x SYSTEM "file:///etc/hostname">]>'
    '<Actions><Action name="&x;" guid="{x}"/></Actions>',
    "doctype-only": DECL + '<!DOCTYPE Actions><Actions><Action name="Redo" guid="{redo}"/></Actions>',
    "references-and-cdata": DECL + '<Actions><!-- c --><?pi x?><![CDATA[<Action name="no"/>]]>'
    '<Action name="A &amp; B &#x41;&#66;" guid="&lt;g&gt;"/>text<Action name="" guid=""/></Actions>',
    "malformed": DECL + '<Actions><Action name="Save" guid="{Save}"><Action name="Undo"></Actions>',
    "nul-in-attribute": DECL.encode() + b'<Actions><Action name="a\x00b" guid="{n}"/></Actions>',
    "deep-nesting": "<a>" * 300 + '<Action name="d" guid="{d}"/>' + "</a>" * 300,
    "text-only": "just text, no markup",
    "binary": bytes(range(256)),
    "two-roots": '<Actions><Action name="One" guid="{1}"/></Actions><Actions/>',
}

# --- fuzz_homographyfile ----------------------------------------------------

with open(os.path.join(HERE, "..", "data", "graf", "H1to3p.xml"), "rb") as graf:
    GRAF_XML = graf.read()

XML_MATRIX = ('<?xml version="1.0"?>\n<opencv_storage>\n<H type_id="opencv-matrix">\n'
              "  <rows>{rows}</rows>\n  <cols>{cols}</cols>\n  <dt>d</dt>\n  <data>\n    {data}</data></H>\n"
              "</opencv_storage>\n")
HOMOGRAPHY = {
    "plain-rows": "1.05 -0.08 471.5\n0.08 1.03 -26.8\n2e-05 -1.2e-05 1\n",
    "commas-and-comments": "# from SOURCE to REFERENCE\n1, 0, 40,  # shift\n0, 1, 5\n0, 0, 1\n",
    "scaled-h22": "2 0 80 0 2 10 0 0 2",
    "opencv-xml": GRAF_XML,
    "xml-two-by-three": XML_MATRIX.format(rows=2, cols=3, data="1 0 0 0 1 0"),
    "xml-multiline-rows": XML_MATRIX.format(rows="3\n4", cols=3, data="1 0 0 0 1 0 0 0 1"),
    "xml-not-well-formed": '<?xml version="1.0"?><opencv_storage><H type_id="opencv-matrix"><rows>3</cols>',
    "yaml": "%YAML:1.0\n---\nH: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
    "   data: [ 1., 0., 12.5, 0.,\n       1., -3., 0., 0., 1. ]\n",
    "yaml-without-data": "%YAML:1.0\nH: !!opencv-matrix\n   rows: 3\n   cols: 3\n",
    "singular": "1 1 0 1 1 0 0 0 1",
    "far-translation": "1 0 2e6 0 1 2e6 0 0 1",
    "not-finite": "1 0 inf 0 1 nan 0 0 1",
    "not-finite-once-divided": "1e308 0 0 0 1e308 0 0 0 1e-308",
    "determinant-overflows": "1e200 0 0 0 1e200 0 0 0 1",
    "h22-zero": "1 0 0 0 1 0 0.001 0 0",
    "eight-numbers": "1 0 0 0 1 0 0 0",
    "control-characters-in-word": "1 0 0 0 1\x1b[31m 0 0 0 1\r\n",
    "long-word": "1 0 0 0 1 " + "9" * 2000 + "x 0 0 1",
    "hex-and-units": "0x10 1e400 -0 +1 .5 5. 1_0 1e 1",
    "binary": bytes(range(256)),
}

# --- fuzz_report --------------------------------------------------------------


def text(units):
    """A string as the report target decodes it: a length, then per code
    unit a byte below 128 (that ASCII unit), 128 ... 191 (one of the
    target's special units) or 192 and over followed by the unit itself."""
    out = bytes([len(units)])
    for u in units:
        if isinstance(u, int):
            out += bytes([192]) + struct.pack("<H", u)
        else:
            out += bytes([ord(u)])
    return out


def report(output, width, height, error=None, images=(), registrations=(), timings=(0, 0, 0, 0, 0)):
    out = text(output) + struct.pack("<II", width & 0xFFFFFFFF, height & 0xFFFFFFFF)
    out += bytes([1]) + text(error) if error is not None else bytes([0])
    out += bytes([len(images)])
    for name, w, h, matrix, gain in images:
        out += text(name) + struct.pack("<II", w, h) + values(*matrix) + values(gain)
    out += bytes([len(registrations)])
    for source, reference, matches, inliers, rms in registrations:
        out += text(source) + text(reference) + struct.pack("<II", matches, inliers) + values(rms)
    return out + values(*timings)


IDENTITY = (1, 0, 0, 0, 1, 0, 0, 0, 1)
REPORT = {
    "success": report("pano.png", 1520, 864, images=[("A.png", 1024, 768, IDENTITY, 1.25),
                                                     ("B.png", 1024, 768, (1, 0, 0, 0, 1, 27, 0, 0, 1), 0.75)],
                      timings=(70.5, 0, 12.25, 50.5, 546.75)),
    "failure-with-quotes": report('out "x".png', 0, 0, error='OUTPUT \'a\\b\': "no"\t', timings=(1, 0, 0, 0, 0)),
    "control-characters": report(["\x00", "\x01", "\x1f", "\x7f", "a"], 1, 1,
                                 images=[(["\n", "\r", "\x08"], 2, 2, IDENTITY, 1)]),
    "lone-surrogates": report([0xD800, "a", 0xDC00, 0xDBFF, 0xDFFF, 0xD83D, 0xDE00], 3, 4),
    "not-finite-numbers": report("n.png", -1, -7, images=[("n", 1, 1, ("nan", "inf", "-inf", 0, 1, 0, 0, 0, 1), "nan")],
                                 registrations=[("A", "B", 10, 4, "inf")], timings=("nan", "inf", "-inf", 0, 1e300)),
    "extreme-numbers": report("e", 0x7FFFFFFF, -0x80000000,
                              images=[("e", 1, 1, (5e-324, -5e-324, 1.7976931348623157e308, -0.0, 1, 0, 0, 0, 1), 1e-310)]),
}

# --- fuzz_registration ------------------------------------------------------

TEXTURE, ANY_NOISE, ONE_COLOUR, FORMAT_BYTES, PADDED_TEXTURE = range(5)
OWN_IMAGE, SAME_IMAGE, CUT, SCALED, TURNED = range(5)
REGISTER, DEFECT = 0, 3


def reference(relation, fmt=None, own=None, factor_byte=0, angle=0, dx=0, dy=0):
    """How fuzz_registration makes the reference; own is the image of its own."""
    if relation == OWN_IMAGE:
        return bytes([relation]) + own
    out = bytes([relation])
    if relation == SCALED:
        out += bytes([factor_byte])
    if relation == TURNED:
        out += struct.pack("<b", round(angle * 128 / 12))
    if relation in (CUT, SCALED):
        out += bytes([dx + 32, dy + 32])
    return out + bytes([0 if fmt is None else F[fmt]])


# Option encodings: real options take DEFAULT, in_range(byte) or any_value(x);
# counts take DEFAULT, ZERO, negative(n), INT_MIN, count(n, low) or LARGEST.
DEFAULT, ZERO, INT_MIN, LARGEST = b"\0", b"\3", b"\5", b"\7"


def in_range(byte):
    return bytes([2, byte])


def any_value(x):
    return bytes([4]) + values(x)


def negative(n):
    return bytes([4, n - 1])


def count(n, low=1):
    return bytes([6, n - low])


def options(ratio=DEFAULT, distance=DEFAULT, iterations=DEFAULT, score=DEFAULT, sensitivity=DEFAULT,
            inliers=DEFAULT, megapixels=DEFAULT, features=DEFAULT):
    return ratio + distance + iterations + score + sensitivity + inliers + megapixels + features


def register(src, ref, opts=b""):
    return bytes([REGISTER]) + src + ref + opts


def texture(width=96, height=96, seed=1, fmt="ARGB32", contents=TEXTURE):
    return image(fmt, width, height, contents, seed)


def defect_side(n):
    if n == 0:
        return bytes([2])
    if n == 2**31 - 1:
        return bytes([4])
    if 0 < n < 256:
        return bytes([0, n])
    if -257 < n < 0:
        return bytes([3, -1 - n])
    return bytes([5]) + struct.pack("<i", n)


def defect(width, height, *m):
    return bytes([DEFECT]) + defect_side(width) + defect_side(height) + values(*m)


REGISTRATION = {
    "same-image": register(texture(), reference(SAME_IMAGE)),
    "cut-shifted": register(texture(seed=2), reference(CUT, dx=12, dy=-8)),
    "cut-grayscale8-from-rgb888": register(texture(seed=3, fmt="RGB888"), reference(CUT, fmt="Grayscale8", dx=-6, dy=4)),
    "scaled-and-cut": register(texture(seed=4), reference(SCALED, factor_byte=60, dx=4, dy=6)),
    "turned": register(texture(seed=5), reference(TURNED, angle=5)),
    "coarse-to-fine-128": register(texture(128, 128, seed=6), reference(CUT, dx=10, dy=10)),
    "padded-rows": register(texture(100, 90, seed=7, contents=PADDED_TEXTURE), reference(CUT, dx=-9, dy=0)),
    "own-images": register(texture(seed=8), reference(OWN_IMAGE, own=texture(seed=12))),
    "null-source": register(image(None), reference(SAME_IMAGE)),
    "null-reference": register(texture(), reference(OWN_IMAGE, own=image(None))),
    "zero-width": register(texture(0, 40), reference(SAME_IMAGE)),
    "one-pixel": register(texture(1, 1), reference(OWN_IMAGE, own=texture(1, 1))),
    "just-too-small": register(texture(31, 96), reference(SAME_IMAGE)),
    "smallest-accepted-size": register(texture(32, 32, seed=10), reference(SAME_IMAGE)),
    "constant-images": register(texture(64, 64, contents=ONE_COLOUR), reference(SAME_IMAGE)),
    "noise-images": register(texture(64, 48, contents=ANY_NOISE), reference(CUT, dx=3, dy=3)),
    "float-format-bytes": register(texture(48, 48, fmt="RGBA32FPx4", contents=FORMAT_BYTES), reference(SAME_IMAGE)),
    "mono-format-bytes": register(texture(64, 64, fmt="Mono", contents=FORMAT_BYTES), reference(SAME_IMAGE)),
    "indexed8-reference-rgba64": register(texture(80, 80, seed=11, fmt="Indexed8"), reference(CUT, fmt="RGBA64", dx=5)),
    "iterations-zero": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(iterations=ZERO)),
    "iterations-negative": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(iterations=negative(5))),
    "iterations-int-min": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(iterations=INT_MIN)),
    "ratio-nan": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(ratio=any_value("nan"))),
    "distance-infinite": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(distance=any_value("inf"))),
    "score-nan": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(score=any_value("nan"))),
    "sensitivity-infinite": register(texture(seed=2), reference(CUT, dx=12, dy=-8),
                                     options(sensitivity=any_value("inf"))),
    "inliers-zero": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(inliers=ZERO)),
    "inliers-int-max": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(inliers=LARGEST)),
    "features-zero": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(features=ZERO)),
    "features-int-max": register(texture(seed=2), reference(CUT, dx=12, dy=-8), options(features=LARGEST)),
    "megapixels-nan": register(texture(128, 128, seed=6), reference(CUT, dx=10, dy=10),
                               options(megapixels=any_value("nan"))),
    "every-option-given": register(texture(seed=2), reference(CUT, dx=12, dy=-8),
                                   options(any_value(0.8125), any_value(2.75), count(150), any_value(0.7),
                                           any_value(0.75), count(12), any_value(0.004), count(200))),
    "not-a-number-options": register(texture(128, 128, seed=6), reference(SCALED, factor_byte=200, dx=-5, dy=7),
                                     options(any_value("nan"), any_value("nan"), ZERO, any_value("nan"),
                                             any_value("nan"), ZERO, any_value("nan"), LARGEST)),
    "defect-identity": defect(640, 480, 1, 0, 0, 0, 1, 0, 0, 0, 1),
    "defect-nan": defect(640, 480, "nan", 0, 0, 0, 1, 0, 0, 0, 1),
    "defect-infinite-translation": defect(640, 480, 1, 0, "inf", 0, 1, 0, 0, 0, 1),
    "defect-far-translation": defect(640, 480, 1, 0, 2e6, 0, 1, 2e6, 0, 0, 1),
    "defect-fold-onto-line": defect(640, 480, 1, 1, 0, 1, 1.00000000001, 0, 0, 0, 1),
    "defect-mirror": defect(640, 480, -1, 0, 640, 0, 1, 0, 0, 0, 1),
    "defect-beyond-horizon": defect(640, 480, 1, 0, 0, 0, 1, 0, -0.01, 0, 1),
    "defect-negated": defect(640, 480, -1, 0, 0, 0, -1, 0, 0, 0, -1),
    "defect-h22-zero": defect(640, 480, 1, 0, 0, 0, 1, 0, 0.001, 0.001, 0),
    "defect-huge-elements": defect(640, 480, 1e300, 0, 0, 0, 1e300, 0, 0, 0, 1),
    "defect-empty-size": defect(0, 480, 1, 0, 0, 0, 1, 0, 0, 0, 1),
    "defect-negative-size": defect(-4, -4, 1, 0, 0, 0, 1, 0, 0, 0, 1),
    "defect-int-max-size": defect(2**31 - 1, 2**31 - 1, 1, 0, 0, 0, 1, 0, 0, 0, 1),
}


# --- fuzz_exiffocal: JPEG files -----------------------------------------------


def tiff(big_endian, ifd0, exif=(), exif_pointer=None):
    """A TIFF block: IFD0's entries, then the Exif IFD's, then the rationals.

    An entry is (tag, type, count, value); a rational's value is (numerator,
    denominator), stored after the IFDs. exif_pointer replaces the offset of
    the Exif IFD.
    """
    order = ">" if big_endian else "<"
    ifd0 = list(ifd0)
    exif_at = 8 + 2 + 12 * (len(ifd0) + (1 if exif or exif_pointer is not None else 0)) + 4
    if exif or exif_pointer is not None:
        ifd0.append((0x8769, 4, 1, exif_at if exif_pointer is None else exif_pointer))
    rationals_at = exif_at + (2 + 12 * len(exif) + 4 if exif else 0)
    out = (b"MM" if big_endian else b"II") + struct.pack(order + "HI", 42, 8)
    tail = b""
    for entries in (ifd0, exif) if exif else (ifd0,):
        out += struct.pack(order + "H", len(entries))
        for tag, kind, count, value in entries:
            if kind == 5:
                field = struct.pack(order + "I", rationals_at + len(tail))
                tail += struct.pack(order + "II", *value)
            elif kind == 3:
                field = struct.pack(order + "HH", value, 0)
            else:
                field = struct.pack(order + "I", value)
            out += struct.pack(order + "HHI", tag, kind, count) + field
        out += struct.pack(order + "I", 0)
    return out + tail


def segment(code, data):
    return bytes([0xFF, code]) + struct.pack(">H", len(data) + 2) + data


def jpeg(payload, before=b""):
    return (b"\xFF\xD8" + segment(0xE0, b"JFIF\0\x01\x02\0\0\x01\0\x01\0\0") + before
            + segment(0xE1, b"Exif\0\0" + payload) + segment(0xDA, b"\x11" * 10) + b"\x12\x34\xFF\xD9")


def full_exif(big_endian):
    return tiff(big_endian, [(0x0112, 3, 1, 6)],
                [(0x920A, 5, 1, (45, 10)), (0xA002, 4, 1, 4000), (0xA20E, 5, 1, (6250, 1)), (0xA210, 3, 1, 3),
                 (0xA405, 3, 1, 28)])


EXIF = {
    "little-endian": jpeg(full_exif(False)),
    "big-endian": jpeg(full_exif(True)),
    "xmp-segment-first": jpeg(full_exif(False), segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0<x/>")),
    "fill-bytes": jpeg(full_exif(True), b"\xFF\xFF" + segment(0xEC, b"Ducky")),
    "exif-ifd-beyond": jpeg(tiff(False, [(0x0112, 3, 1, 8)], exif_pointer=0xFFFFFFF0)),
    "exif-ifd-is-ifd0": jpeg(tiff(True, [(0x0112, 3, 1, 2)], exif_pointer=8)),
    "rational-beyond": jpeg(tiff(False, [], [(0x920A, 5, 1, (0, 0))])[:-8]),
    "zero-denominator": jpeg(tiff(False, [], [(0x920A, 5, 1, (45, 0)), (0xA405, 3, 1, 35)])),
    "huge-resolution": jpeg(tiff(False, [], [(0xA002, 4, 1, 1), (0xA20E, 5, 1, (0xFFFFFFFF, 1))])),
    "many-entries": jpeg(tiff(False, [], [(0xA405, 3, 1, 50)])[:26] + b"\xFF\xFF"
                         + tiff(False, [], [(0xA405, 3, 1, 50)])[28:]),
    "truncated-in-exif": jpeg(full_exif(False))[:60],
    "no-exif": b"\xFF\xD8\xFF\xDA\x00\x02\xFF\xD9",
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(folder, "seed-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("blend", BLEND)
    write("exiffocal", EXIF)
    write("gain", GAIN)
    write("actionfile", ACTION)
    write("homographyfile", HOMOGRAPHY)
    write("report", REPORT)
    write("registration", REGISTRATION)
