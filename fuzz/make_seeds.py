#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the cases of the unit tests.

Run it after changing the cases below; the files it writes are committed. Each seed is
one file named seed-NN; the folder is emptied of old seeds first.
"""
import pathlib
import struct

HOST = b"Host: h\r\n"

REQUESTS = [
    b"GET /x?a=1 HTTP/1.1\r\n" + HOST + b"\r\n",
    b"GET /x?a=%D0%9F&b=c+d HTTP/1.1\r\n" + HOST + b"\r\n",
    b"POST /x?q=2 HTTP/1.1\r\n" + HOST
    + b"Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
    b"Content-Length: 8\r\n\r\na=%D0%9F",
    b"POST /x HTTP/1.1\r\n" + HOST
    + b"Content-Type: application/x-www-form-urlencoded; charset=windows-1251\r\n"
    b"Content-Length: 5\r\n\r\na=%CF",
    b"POST /x HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n3;e\r\nabc\r\n0\r\n\r\n",
    b"POST /x HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: gzip\r\n\r\n",
    b"GET /x HTTP/1.1\r\n" + HOST + b"Authorization: Basic dTpw\r\nCookie: a=1; b=2\r\n\r\n",
    b"GET /x HTTP/1.1\r\n" + HOST + b"Authorization: Bearer abc\r\n\r\n",
    b"GET http://h:1/a%20b/c?x=%u0416&y=+ HTTP/1.0\r\n\r\n",
    b"GET http://example.com:8080/p/q?x=1 HTTP/1.1\r\n\r\n",
    b"PUT /x HTTP/1.1\r\n" + HOST + b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
    b"POST /x HTTP/1.1\r\n" + HOST + b"Expect: 200-ok\r\nContent-Length: 1\r\n\r\n",
    b"GET /x?a=1&&b=2 HTTP/1.1\r\n" + HOST + b"\r\n",
    b"GET /my%20app HTTP/1.1\r\n" + HOST + b"\r\n",
    b"GET /x HTTP/1.0\r\n\r\n",
    b"GET /x HTTP/1.1\r\n\r\n",
    b"POST /x HTTP/1.1\r\n" + HOST + b"X-HTTP-Method-Override: DELETE\r\nContent-Length: 0\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\n" + HOST + b"\r\n",
    b"GET /\xC3\xA9?q=\xFF HTTP/1.1\r\n" + HOST + b"\r\n",
    b"GET /x HTTP/1.1\r\nHost: a\r\n  b\r\n\r\n",
    b"POST /x HTTP/1.1\r\n" + HOST + b"Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
    b"GET /x HTTP/1.1\r\n" + HOST + b"Accept: text/html; charset=\"koi8-r\"; q=1\r\n\r\n",
    b"POST /x HTTP/1.1\r\n" + HOST + b"Content-Length: 99999999999\r\n\r\n",
    b"NOBLANK\r\n",
    b"GET /x HTTP/1.1\r\n" + HOST,
    b"",
]

# First byte: the encoding (0 UTF-8, 1 8-bit, 2 7-bit, 3 UTF-16LE, 4 UTF-16BE, 5 UTF-7,
# 6 code page 1251, 7 code page 866); the rest: a URL text and a Content-Type value.
URL_TEXTS = [
    (0, b"%D0%9F"), (0, b"a%2541"), (0, b"100%"), (0, b"%G1x"), (0, b"%u0416"),
    (0, b"%uZZZZx"), (0, b"%u04"), (0, b"%4"), (0, b"a+b"), (0, "Ж".encode()),
    (0, b"%uD83D%uDE00"), (0, b"%00"), (0, b""), (6, b"%CF%F0"), (7, b"%8F"), (3, b"%41%00"),
    (5, b"+BBY-"), (1, b"%E9"), (2, b"%E9"),
    (0, b"text/plain; charset=windows-1251"),
    (0, b"  text/plain  ;  CharSet = UTF-8 "),
    (0, b'text/plain; charset="a\\"b"'),
    (0, b'text/plain; charset=""'),
    (0, b"text/plain; charset="),
    (0, b'text/plain; charset="x y" junk; a=1'),
    (0, b"text/plain; format=flowed; charset=koi8-r"),
    (0, b"text/plain; charset=a; charset=b"),
    (0, b"; charset=utf-8"),
    (0, b"application/xml"),
    (0, b"text/xml"),
    (0, b"multipart/form-data; boundary=\"a b\""),
]

INI_TEXTS = [
    "\ufeff; comment\r\n[Settings]\r\n  Port = 8080 \r\n# another comment\nLogPath=\"..\\logs\"\n"
    "Quoted='x y'\nMixed=\"x'\nEmpty=\nno equals sign\nport=9999\n[app_calc]\nPath=apps/calc\n"
    "[APP_CALC]\nPath=second/section\nStanding=1\n[app_отчёт]\nPath=apps/report\n",
    "[Settings]\nLog=false\nOff=0\nOn=5\nPort=0x1F90\nBad=x\n",
    "\ufeff[Settings]\r\nPort=1\r\n[app_echo]\nPath=x\n",
    " [ app_a ] \n[APP_A]\n[app_b\n;[app_c]\n",
    "[s]\na=" + "x" * 300 + "\nb=" + "ж" * 40 + "\nc=" + "😀" * 10 + "\n",
    "key=1\n",
    "",
    "51500", "-12", "+7", "0x1F90", "0X1f90", "$1F90", "-$1F90", "0xFFFFFFFF", "0x", "0xG1",
    "true", "12a", "2147483647", "-2147483648", "2147483648", "00000000000000000012",
]

PATHS = [
    "/gw/../logs/", "/gw//conf.ini", "/gw/sub/../../x.exe", "//server/share/x", "///a",
    "////a", "./a/../b", "../x/../y", "C:/../x", "a/../b", "/gw/./x", "/gw/..", "/../x",
    "/a/../../x", "/opt/porvane-2.1/../logs/", "", "\\gw\\..\\logs\\",
    "C:\\gw\\\\app\\x.exe", "\\\\server\\share", "/gw\\..\\logs", "\\/a", ".\\a\\..\\b",
    "/gw/sub\\..\\..\\x.exe", "..\\gw\\logs\\",
]

ARGUMENT_LISTS = [
    [""], ["", "", ""], ["plain", "two words", "\ttab"], ["db=main", "a=1"],
    ["Имя \"И\"", "{BR}\r\n"], ['a\\"b', "c\\\\", '\\'], ['"', '""', '" "'],
    ["trailing\\", "x\\y z"], ["%41%00", "db=db=main", "lang=ru", "session=s1", "x=%22"],
    ["resultseparator=;", "undefined"],
]

# First byte: the code page's index in the target's list (1251, 866, 20866, 28591, 65001,
# 1200, 1252, 21866); second: where the bytes are split.
CODE_PAGE_BYTES = [
    (0, b"\xCF\xF0\xE8\xE2\xE5\xF2"), (0, b"\xC6\x88\xB9\x98"), (6, b"caf\xE9 \x80"),
    (1, b"\x8F\xE0\xA8\xA2\xA5\xE2"), (2, b"\xF0\xD2\xC9\xD7\xC5\xD4"), (3, b"\xE9\x80\xFF"),
    (5, b"A\x00\x36\x04"), (5, b"\x3D\xD8\x00\xDE"), (5, b"\x3D\xD8A\x00"), (5, b"A"),
    (4, "Привет".encode()), (4, b"\xE0\x80\xF0\x9F\x98"), (4, b"x\xF0\x9F\x98\x80y"),
    (7, b"\xA4\xA6"), (0, bytes(range(256))),
]


def block(text_length, text):
    return b"\x00\x00\x00\x00" + struct.pack("<i", text_length) + text


BLOCKS = [
    block(0, b""), block(12, b'"a=1" "b=2" '), block(12, "Привет".encode()),
    block(6, b"x\xF0\x9F\x98\x80y"), block(4, b"a\r\nb"), block(-1, b"abc"),
    block(-(2**31), b""), block(5242873, b"x"), block(2**31 - 1, b""), block(3, b"\xFF\xFEa"),
    block(2, b"XYcdef"), b"\x01\x02\x00\x00\x01\x00\x00\x00", b"\x03\x04", b"",
]


def write(target, seeds):
    folder = pathlib.Path(__file__).resolve().parent / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("seed-*"):
        old.unlink()
    for number, seed in enumerate(seeds):
        (folder / f"seed-{number:02d}").write_bytes(seed)


def main():
    write("fuzz_request_reader", REQUESTS)
    write("fuzz_url_content_type", [bytes([choice]) + text for choice, text in URL_TEXTS])
    write("fuzz_ini_reader", [text.encode() for text in INI_TEXTS])
    write("fuzz_normalize_path", [path.encode() for path in PATHS])
    write("fuzz_command_line", [b"\x00".join(a.encode() for a in args) for args in ARGUMENT_LISTS])
    write("fuzz_code_page", [bytes([page, len(data) // 2]) + data for page, data in CODE_PAGE_BYTES])
    write("fuzz_block_text", BLOCKS)


if __name__ == "__main__":
    main()
