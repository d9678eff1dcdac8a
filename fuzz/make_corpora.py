#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets whose seeds are binary or
many: valid inputs of each format (and a few near misses), one file each,
into fuzz/corpus/<target>/. The output is the same at every run, so the
checked-in seeds are this script's; run it again after changing it:

    python3 fuzz/make_corpora.py [target ...]

Files a fuzzer found (regression inputs) are named crash_* or regress_* and
are never touched here.
"""
import io
import json
import os
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = {}


def target(function):
    TARGETS[function.__name__] = function
    return function


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


def u64(v):
    return struct.pack('<Q', v)


# ---- Security descriptors and queries (text) ------------------------------

@target
def sddl():
    texts = {
        'owner_group_dacl': 'O:BAG:SYD:(A;;FA;;;SY)(A;OICI;0x1200a9;;;BU)',
        'protected_dacl': 'D:P(A;;GA;;;BA)(A;;GR;;;AU)',
        'auto_inherited': 'D:AI(A;ID;FA;;;SY)(D;OICIIO;WD;;;WD)',
        'null_dacl': 'D:NO_ACCESS_CONTROL',
        'empty_dacl': 'D:',
        'sid_owner': 'O:S-1-5-21-1004336348-1177238915-682003330-512G:S-1-5-32-544',
        'audit_sacl': 'S:(AU;SAFA;FA;;;WD)',
        'label_sacl': 'S:(ML;;NW;;;HI)',
        'trust_label': 'S:(TL;;0x0;;;S-1-19-512-1024)',
        'directory_rights': 'D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;KR;;;IU)',
        'decimal_mask': 'D:(A;;1179817;;;AN)',
        'all_parts': 'O:SYG:SYD:PAI(A;OICI;FA;;;SY)S:AI(AU;FA;GA;;;WD)(ML;;NWNR;;;ME)',
        'aliases': 'D:(A;;GX;;;CO)(A;;GW;;;CG)(A;;FR;;;PS)(A;;FW;;;NS)(A;;FX;;;LS)(A;;KA;;;OW)',
        'integrity': 'S:(ML;;NX;;;LW)(ML;;NW;;;SI)',
        'sid_text': 'S-1-5-18',
        'sid_long': 'S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14',
        'cut_ace': 'D:(A;;',
        'unknown_alias': 'O:XX',
        'twice': 'D:(A;;GA;;;BA)D:(A;;GA;;;BA)',
    }
    return {name: text.encode() for name, text in texts.items()}


@target
def wql():
    queries = {
        'all': 'SELECT * FROM Fuzz_Item',
        'columns_where': 'SELECT Name, Size FROM Fuzz_Item WHERE Size > 5 AND NOT Flag = FALSE',
        'like': "SELECT * FROM Fuzz_Item WHERE Name LIKE 'b%_t_' OR Tags IS NULL",
        'nested': ('select Name from fuzz_item where (Score <= -5 or Weight >= 1.5) '
                   'and Stamp is not null'),
        'numbers': 'SELECT Count FROM Fuzz_Item WHERE Count = 4294967295 OR Big < -1',
        'quoted': 'SELECT * FROM Fuzz_Item WHERE Name <> "alpha" AND Name != \'x\'',
        'nulls': 'SELECT Byte, Ratio FROM Fuzz_Item WHERE Byte IS NOT NULL AND Ratio = NULL',
        'booleans': 'SELECT Flag FROM Fuzz_Item WHERE Flag = TRUE',
        'catalogue': 'SELECT Caption, Version FROM Win32_OperatingSystem',
        'catalogue_where': "SELECT * FROM Win32_LogicalDisk WHERE DriveType = 3",
        'unknown_class': 'SELECT * FROM Nothing_Here',
        'unknown_property': 'SELECT Missing FROM Fuzz_Item',
        'cut': "SELECT * FROM Fuzz_Item WHERE Name = 'unterminated",
        'no_from': 'SELECT Name',
    }
    return {name: text.encode() for name, text in queries.items()}


# ---- Packets and HTTP heads ------------------------------------------------

def ipv4(protocol, payload, source=(192, 168, 1, 10), destination=(93, 184, 216, 34), ihl=5):
    header = bytearray(20)
    header[0] = 0x40 | ihl
    struct.pack_into('>H', header, 2, 20 + (ihl - 5) * 4 + len(payload))
    header[8] = 64
    header[9] = protocol
    header[12:16] = bytes(source)
    header[16:20] = bytes(destination)
    return bytes(header) + bytes((ihl - 5) * 4) + payload


def ipv6(next_header, payload):
    header = bytearray(40)
    header[0] = 0x60
    struct.pack_into('>H', header, 4, len(payload))
    header[6] = next_header
    header[7] = 64
    header[8:24] = bytes([0xfd] + [0] * 14 + [1])
    header[24:40] = bytes([0xfd] + [0] * 14 + [2])
    return bytes(header) + payload


def tcp(source, destination, flags, offset=5):
    segment = bytearray(offset * 4)
    struct.pack_into('>HH', segment, 0, source, destination)
    segment[12] = offset << 4
    segment[13] = flags
    return bytes(segment)


@target
def packet_parse():
    seeds = {}
    syn = tcp(50000, 443, 0x02)
    seeds['v4_syn'] = b'\x00' + u16(0) + ipv4(6, syn)
    seeds['v4_options_fin'] = b'\x00' + u16(0) + ipv4(6, tcp(50000, 80, 0x11, 8), ihl=6)
    seeds['v4_total_zero'] = b'\x00' + u16(40) + bytes([0x45, 0, 0, 0]) + ipv4(6, syn)[4:]
    seeds['v4_inbound_rst'] = b'\x04' + u16(0) + ipv4(6, tcp(443, 50000, 0x04))
    seeds['v4_udp'] = b'\x00' + u16(0) + ipv4(17, struct.pack('>HHHH', 5353, 53, 12, 0) + b'abcd')
    quoted = ipv4(6, tcp(50000, 443, 0x02))[:28]
    seeds['v4_icmp_unreachable'] = b'\x04' + u16(0) + ipv4(1, bytes([3, 3, 0, 0, 0, 0, 0, 0]) +
                                                         quoted)
    seeds['v6_syn'] = b'\x02' + u16(0) + ipv6(6, syn)
    seeds['v6_icmp_unreachable'] = b'\x06' + u16(0) + ipv6(58, bytes([1, 4, 0, 0, 0, 0, 0, 0]) +
                                                          ipv6(6, syn)[:48])
    seeds['v4_short'] = b'\x00' + u16(0) + bytes([0x45, 0, 0])
    heads = {
        'http_get': b'GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n',
        'http_credentials': (b'POST /login HTTP/1.1\r\nHost: a\r\nAuthorization: Basic YWxpY2U6cHc=\r\n'
                             b'Cookie: session=abc\r\nProxy-Authorization: x\r\n\r\nbody'),
        'http_folded': (b'GET / HTTP/1.0\r\nset-cookie: a=1;\r\n\tpath=/\r\n more\r\n'
                        b'X-Other: kept\r\n\r\n'),
        'http_bare_newline': b'PUT /x HTTP/1.1\r\nX: a\nCookie: secret\r\nY: b\r\n\r\n',
        'http_spaces_before_colon': b'HEAD / HTTP/1.1\r\nCookie \t: v\r\n\r\n',
        'http_connect': b'CONNECT host:443 HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n',
        'http_no_version': b'GET /\r\n\r\n',
    }
    for name, head in heads.items():
        seeds[name] = b'\x01' + head
    seeds['http_small_limit'] = b'\x03' + heads['http_credentials']
    return seeds


# ---- SOCKS5 replies ---------------------------------------------------------

@target
def socks5_replies():
    def seed(url, kind, replies):
        return bytes([len(url)]) + url + bytes([kind]) + replies

    bound4 = bytes([5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90])
    bound6 = bytes([5, 0, 0, 4]) + bytes(range(16)) + b'\x00\x50'
    bound_name = bytes([5, 0, 0, 3, 9]) + b'proxy.lan' + b'\x04\x38'
    return {
        'no_auth_ipv4': seed(b'socks5://p:1080', 0, b'\x05\x00' + bound4),
        'no_auth_ipv6': seed(b'socks5://p', 2, b'\x05\x00' + bound6),
        'password_name': seed(b'socks5h://alice:pw@proxy:9050', 1,
                              b'\x05\x02' + b'\x01\x00' + bound_name),
        'user_only': seed(b'socks5h://bob@proxy', 1, b'\x05\x00' + bound4),
        'no_method': seed(b'socks5://p', 0, b'\x05\xff'),
        'auth_refused': seed(b'socks5://a:b@p', 0, b'\x05\x02\x01\x01'),
        'connect_refused': seed(b'socks5://p', 0, b'\x05\x00\x05\x05\x00\x01'),
        'bound_cut': seed(b'socks5://p', 0, b'\x05\x00\x05\x00\x00\x01\x0a'),
        'name_cut': seed(b'socks5://p', 1, b'\x05\x00\x05\x00\x00\x03\x20abc'),
        'wrong_version': seed(b'socks5://p', 0, b'\x04\x00'),
        'not_socks': seed(b'http://proxy:8080', 0, b''),
    }


# ---- Zip archives -------------------------------------------------------------

def archive(entries, zip64=False, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w', method, allowZip64=True) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 5, 7, 8, 10))
            info.compress_type = method
            info.external_attr = 0o644 << 16
            with z.open(info, 'w', force_zip64=zip64) as f:
                f.write(data)
    return out.getvalue()


@target
def zip_reader():
    return {
        'one_entry.zip': archive([('a.txt', b'hello')]),
        'stored.zip': archive([('dir/A.TXT', b'stored bytes'), ('b.bin', bytes(range(64)))],
                              method=zipfile.ZIP_STORED),
        'nested_dirs.zip': archive([('d/', b''), ('d/e/a.txt', b'x' * 300), ('d\\f\\a.txt', b'y')]),
        'dot_dot.zip': archive([('../escape.txt', b'no'), ('x/../../a.txt', b'no'),
                                ('./a.txt', b'yes')]),
        'drive_name.zip': archive([('C:/abs.txt', b'no'), ('\\\\srv\\share\\a.txt', b'no')]),
        'bad_characters.zip': archive([('a<b>.txt', b'1'), ('nul\x01.txt', b'2'),
                                       ('stream.txt:alt', b'3')]),
        'zip64.zip': archive([('a.txt', b'z' * 100)], zip64=True),
        'many_matches.zip': archive([('x/a.txt', b'1'), ('y/a.TXT', b'2'), ('a.txt', b'3')]),
        'compressible.zip': archive([('a.txt', b'\0' * 200000)]),
        'empty.zip': archive([]),
    }


# ---- Filter-list documents -------------------------------------------------------

def filter_entry(kind, field, value, operator='included', **extra):
    entry = {'type': kind, 'field': field, 'operator': operator, 'value': value}
    entry.update(extra)
    return entry


def simple(filter_id, *entries, **extra):
    document = {'type': 'simple', 'id': filter_id, 'entries': list(entries)}
    document.update(extra)
    return document


@target
def filter_lists():
    event = {'process': {'name': 'a.exe', 'executable': 'C:\\Tools\\a.exe', 'pid': 400,
                         'hash': {'sha256': '00ff'}, 'parent': {'name': 'explorer.exe'}},
             'event': {'kind': 'process', 'type': 'start'}}
    lists = {
        'exact': [simple('e1', filter_entry('exact', 'process.name', 'a.exe'))],
        'caseless_any': [simple('e2', filter_entry('exact_caseless_any', 'process.name',
                                                   ['A.EXE', 'b.exe']))],
        'wildcard': [simple('w1', filter_entry('wildcard_caseless', 'process.executable',
                                               'c:\\tools\\*.exe'))],
        'regex': [simple('r1', filter_entry('regex_cased', 'process.name', '^a\\.(exe|dll)$'))],
        'hash': [simple('h1', filter_entry('hash_caseless', 'process.hash.sha256', '00FF'))],
        'numbers': [simple('n1', filter_entry('gt', 'process.pid', 100),
                           filter_entry('le', 'process.pid', 400))],
        'excluded': [simple('x1', filter_entry('exact', 'process.name', 'b.exe',
                                               operator='excluded'))],
        'exists': [simple('s1', {'type': 'exists', 'field': 'process.parent.name'},
                          {'type': 'does_not_exist', 'field': 'file.path'})],
        'nested': [simple('z1', {'type': 'nested', 'field': 'process', 'entries': [
            filter_entry('exact', 'name', 'a.exe')]})],
        'trust_descendants': [simple('t1', filter_entry('exact', 'process.name', 'explorer.exe'),
                                     trust_descendants=True)],
        'counts': [simple('c1', filter_entry('exact', 'event.kind', 'process'), counts=2)],
        'several': [simple('m1', filter_entry('exact', 'process.name', 'a.exe')),
                    simple('m2', filter_entry('ne', 'process.pid', 4)), 7, {'id': 'bad'}],
        'not_a_list': {'x': 1},
    }
    seeds = {}
    for name, entries in lists.items():
        document = {'entries': entries} if isinstance(entries, list) else entries
        text = json.dumps(document, separators=(',', ':')).encode()
        seeds[name + '.json'] = text
    seeds['with_event.json'] = seeds['wildcard.json'] + b'\0' + json.dumps(event).encode()
    return seeds


# ---- Document log stores --------------------------------------------------------

def record(identifier, body, kind=b'\xfd\xff\xff\xff'):
    return struct.pack('>I', len(body)) + kind + bytes(8) + identifier + body


def doc_id(n):
    return b'doc-%020d' % n


def xxh32(data, seed=0):
    """XXH32, for the checksums of an LZ4 frame written by hand."""
    p1, p2, p3, p4, p5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
    mask = 0xffffffff

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & mask

    def round_(acc, lane):
        return (rotl((acc + lane * p2) & mask, 13) * p1) & mask

    at = 0
    if len(data) >= 16:
        v = [(seed + p1 + p2) & mask, (seed + p2) & mask, seed & mask, (seed - p1) & mask]
        while at + 16 <= len(data):
            for i in range(4):
                v[i] = round_(v[i], struct.unpack_from('<I', data, at + 4 * i)[0])
            at += 16
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & mask
    else:
        h = (seed + p5) & mask
    h = (h + len(data)) & mask
    while at + 4 <= len(data):
        h = (rotl((h + struct.unpack_from('<I', data, at)[0] * p3) & mask, 17) * p4) & mask
        at += 4
    while at < len(data):
        h = (rotl((h + data[at] * p5) & mask, 11) * p1) & mask
        at += 1
    h ^= h >> 15
    h = (h * p2) & mask
    h ^= h >> 13
    h = (h * p3) & mask
    h ^= h >> 16
    return h


def stored_lz4_frame(content):
    """An LZ4 frame holding `content` as one uncompressed block, with the
    content checksum the reader checks."""
    descriptor = bytes([0x64, 0x40])  # version 1, independent blocks, content checksum; 64 KiB
    header = b'\x04\x22\x4d\x18' + descriptor + bytes([(xxh32(descriptor) >> 8) & 0xff])
    return (header + u32(0x80000000 | len(content)) + content + u32(0) +
            u32(xxh32(content)))


@target
def document_log():
    docs = record(doc_id(1), b'{"a":1}') + record(doc_id(2), b'{"b":[1,2,3]}')
    filler = record(bytes(24), bytes(64), kind=b'\xff\xff\xff\xff')
    return {
        # Mode 3: the records, compressed and encrypted by the target.
        'two_documents': b'\x03' + docs,
        'unclosed_store': b'\x07' + docs,
        'with_filler': b'\x03' + docs + filler + record(doc_id(3), b'{}'),
        'empty_body': b'\x03' + record(doc_id(4), b''),
        'follower_stops_early': bytes([3 | (2 << 3)]) + docs * 4,
        'cut_record': b'\x03' + docs[:-3],
        'huge_length': b'\x03' + struct.pack('>I', 0x7fffffff) + b'\xfd\xff\xff\xff' + bytes(32),
        # Mode 0: an LZ4 frame by hand (stored block), read without a key.
        'plain_frame': b'\x00' + stored_lz4_frame(docs),
        'garbage_cipher': b'\x01' + bytes(range(48)),
    }


# ---- Local command frames ---------------------------------------------------------

@target
def service_frames():
    def frame(command, body, version=1, length=None):
        length = len(body) if length is None else length
        return bytes([version]) + u16(length) + bytes([command]) + body

    return {
        'health_check': frame(12, b'\x01\x00\x00\x00'),
        'status_empty': frame(11, b''),
        'actions_json': frame(13, b'{"list":true}'),
        'metadata': frame(8, b'{"Vodazere":{"metrics":{}}}'),
        'largest_id': frame(13, b'x'),
        'id_zero': frame(0, b''),
        'id_fourteen': frame(14, b''),
        'version_two': frame(12, b'', version=2),
        'longer_than_declared': frame(12, b'abcd', length=2),
        'empty_declared_with_bytes': frame(11, b'abc', length=0),
        'shorter_than_declared': frame(12, b'ab', length=9),
        'header_cut': b'\x01\x00',
    }


# ---- Driver messages ------------------------------------------------------------

TYPES = [0x80000001, 0x80000002, 0x80000003, 0x80000005, 0x80000006, 0x80000007, 0x80000008,
         0x80000009, 0x8000000a, 0x8000000b, 0x8000000c, 0x8000000d, 0x8800000e, 0x8800000f,
         0x90000001, 0x90000002, 0x90000003, 0x900000a4, 0x900000a5]
BODY_SIZE = 6072
NOW_FLAG = 0x80


def body_of(fields):
    """A zeroed body with `fields` ({offset: bytes}) written in."""
    body = bytearray(BODY_SIZE)
    for offset, data in fields.items():
        body[offset:offset + len(data)] = data
    return bytes(body)


def text16(text):
    return text.encode('utf-16-le')


def message(type_value, fields, now=True):
    pick = TYPES.index(type_value)
    head = u32(type_value) + u32(0) + u64(133800000000000000)
    return bytes([pick, NOW_FLAG if now else 0]) + body_of({0: head, **fields})


@target
def driver_messages():
    image = 'C:\\Program Files\\Tool\\tool.exe'
    creation = {0x18: u32(4000) + u32(4) + u32(4) + u32(88) + u32(1), 0x2d: b'\x01',
                0x30: u64(133800000000000000), 0x8c: text16(image),
                0x890: text16('"' + image + '" /q --x=1'), 0x10a4: u32(0x2000),
                0x10e8: u32(0x10000000), 0x17a8: u32(len(image))}
    driver_load = {0x18: u32(4), 0x2c: b'\x01', 0x8c: text16('C:\\Windows\\x.sys'),
                   0x1780: u32(1)}
    file_fields = {0x10: u32(4000) + u32(4) + u32(12) + u32(1), 0x20: u32(1),
                   0x854: text16('C:\\Users\\a\\doc.txt'),
                   0x54: text16('C:\\Users\\a\\old.txt')}
    rename = dict(file_fields)
    rename[0x20] = u32(3)
    registry = {0x10: u32(4000) + u32(1),
                0x18: text16('\\REGISTRY\\MACHINE\\SOFTWARE\\Run'), 0x81c: u32(1),
                0x820: u32(8), 0x824: text16('abcd')}
    network = {0x10: u32(0) + u32(4) + u32(4000) + u32(4) + u32(2), 0x24: u16(50000) + u16(80),
               0x28: bytes([10, 0, 0, 2]), 0x38: bytes([93, 184, 216, 34]),
               0x60: text16('C:\\Tools\\curl.exe'), 0x26c: u32(40) + u32(40),
               0x274: b'GET / HTTP/1.1\r\nCookie: secret\r\n\r\n'}
    network6 = dict(network)
    network6[0x10] = u32(1) + u32(1) + u32(4000) + u32(4) + u32(1)
    network6[0x28] = bytes([0xfd] + [0] * 14 + [1])
    network6[0x38] = bytes([0xfd] + [0] * 14 + [2])
    return {
        'process_creation': message(0x90000002, creation),
        'process_exit': message(0x80000002, {0x18: u32(4000), 0x40: u64(133800000000001000),
                                             0x88: u32(0xC0000005)}),
        'driver_load': message(0x90000002, driver_load),
        'image_load_async': message(0x80000008, {0x10: u32(4000),
                                                 0x14: text16('C:\\Windows\\a.dll')}),
        'file_modified': message(0x80000001, file_fields),
        'file_renamed_sync': message(0x90000001, rename),
        'registry_value': message(0x80000007, registry),
        'network_http': message(0x80000009, network),
        'network_ipv6': message(0x80000009, network6),
        'pipe': message(0x8000000c, {0x10: u32(4000), 0x20: u32(1), 0x30: u32(1),
                                     0x48: text16('\\Device\\NamedPipe\\x')}),
        'volume_change': message(0x80000005, {0x10: u32(4)}),
        'thread_sync': message(0x90000003, {0x10: u32(4000)}),
        'mbr_write': message(0x900000a4, {0x10: u32(4000)}),
        'stale_creation': message(0x90000002, creation, now=False),
        'own_type': bytes([0xff, 0]) + u32(0x12345678) + bytes(12),
    }


# ---- Management agent payloads ---------------------------------------------------

def compact(value):
    return json.dumps(value, separators=(',', ':')).encode()


@target
def agent_payloads():
    input_unit = {'id': 'in', 'type': 'INPUT', 'state': 'HEALTHY', 'configStateIdx': '3',
                  'logLevel': 'TRACE',
                  'config': {'type': 'endpoint', 'source': {
                      'name': 'p', 'queue': {'size': 4}, 'maristo': {'agent': {'id': 'a'}},
                      'policy': {'revision': 9, 'x': 1.5, 'list': ['a', 2, True, None]}}}}
    output_unit = {'id': 'out', 'type': 'OUTPUT', 'state': 'HEALTHY', 'configStateIdx': '4',
                   'config': {'type': 'lodestack', 'source': {'hosts': ['h:9200'],
                                                              'ssl': {'verification_mode': 'none'}}}}
    stopped = dict(input_unit, id='gone', state='STOPPED')
    checkin = {'units': [stopped, input_unit, output_unit], 'featuresIdx': '2',
               'features': {'fqdn': {'enabled': True}}}
    policy = {'agent': {'protection': {'enabled': True, 'signing_key': '@KEY@',
                                       'uninstall_token_hash': 'aGFzaA=='}},
              'inputs': [{'type': 'endpoint', 'policy': {'revision': 2}}]}
    action = {'action_id': 'a-1', 'agents': ['agent-1', 'other'],
              'data': {'command': 'isolate', 'comment': 'from the console', 'parameters': {}},
              'type': 'INPUT_ACTION'}
    request = {'id': 'a-1', 'name': 'endpoint', 'params': '', 'unitId': 'in', 'type': 'CUSTOM'}
    plain_action = {'id': 'a-2', 'data': {'command': 'unisolate'}}
    seeds = {
        'checkin_json': b'\x04' + compact(checkin),
        'checkin_only_output': b'\x04' + compact({'units': [output_unit]}),
        'checkin_unknown_log_level': b'\x04' + compact({'units': [dict(input_unit, logLevel=9)]}),
        'signed_policy': b'\x01' + compact(policy),
        'signed_policy_no_key': b'\x01' + compact({'inputs': [{'type': 'endpoint'}]}),
        'signed_policy_other_key': b'\x01' + compact(
            {'agent': {'protection': {'enabled': False, 'signing_key': 'AAAA'}}, 'inputs': []}),
        'signed_action': b'\x03' + compact(action),
        'signed_action_not_addressed': b'\x03' + compact(dict(action, agents=['someone'])),
        'unsigned_params': b'\x0a' + compact(plain_action),
        'struct_json': b'\x0f' + compact({'a': 1, 'b': -2.5, 'c': [1, 'x', {'d': None}],
                                          'e': 1e30, 'f': 18446744073709551615}),
    }
    request['params'] = compact(plain_action).decode()
    seeds['action_request_json'] = b'\x06' + compact(request)
    return seeds


# ---- MFT records -------------------------------------------------------------------

# The records the target's fresh image gives its two files (mkntfs, then ntfscp of
# base.txt and other.txt): 64 and 65, sequence number 1.
BASE_RECORD = 64
EXTENSION_RECORD = 65
SEQUENCE = 1
USN = 0x1234


def attribute(kind, value, name='', attribute_id=0):
    name16 = name.encode('utf-16-le')
    value_offset = 0x18 + len(name16)
    value_offset += (-value_offset) % 8
    length = value_offset + len(value)
    length += (-length) % 8
    out = bytearray(length)
    struct.pack_into('<IIBBHHHIHB', out, 0, kind, length, 0, len(name) , 0x18 if name else 0, 0,
                     attribute_id, len(value), value_offset, 0)
    out[0x18:0x18 + len(name16)] = name16
    out[value_offset:value_offset + len(value)] = value
    return bytes(out)


def standard_information(usn):
    value = bytearray(72)
    for i in range(4):
        struct.pack_into('<Q', value, 8 * i, 133800000000000000 + i)
    struct.pack_into('<Q', value, 64, usn)
    return attribute(0x10, bytes(value))


def file_name(namespace, name, base_time):
    name16 = name.encode('utf-16-le')
    value = bytearray(66 + len(name16))
    struct.pack_into('<Q', value, 0, 5 | (5 << 48))
    for i in range(4):
        struct.pack_into('<Q', value, 8 + 8 * i, base_time + 1 + i)
    value[64] = len(name)
    value[65] = namespace
    value[66:] = name16
    return attribute(0x30, bytes(value))


def attribute_list(entries):
    value = b''
    for kind, record in entries:
        entry = bytearray(0x20)
        struct.pack_into('<IHBBQQH', entry, 0, kind, 0x20, 0, 0x1a, 0,
                         record | (SEQUENCE << 48), 0)
        value += bytes(entry)
    return attribute(0x20, value)


def file_record(attributes, base_reference=0, flags=1, sequence=SEQUENCE, number=BASE_RECORD):
    body = b''.join(attributes) + b'\xff\xff\xff\xff' + bytes(4)
    header = bytearray(0x38)
    header[0:4] = b'FILE'
    struct.pack_into('<HHQHHHHIIQHHI', header, 4, 0x30, 3, 0, sequence, 1, 0x38, flags,
                     0x38 + len(body), 1024, base_reference, 4, 0, number)
    record = bytes(header) + body
    return record + bytes(1024 - len(record))


def ntfs_input(base, extension=None, sequence=SEQUENCE, usn=USN):
    extension = extension if extension is not None else bytes(1024)
    return u16(sequence) + u64(usn) + base + extension


@target
def ntfs_records():
    data = attribute(0x80, b'contents of base.txt')
    win32 = file_record([standard_information(USN), file_name(1, 'base.txt', 1000), data])
    pair = file_record([standard_information(USN), file_name(2, 'BASE~1.TXT', 2000),
                        file_name(1, 'base.txt', 3000), data])
    posix = file_record([standard_information(USN), file_name(0, 'base.txt', 4000), data])
    dos_only = file_record([standard_information(USN), file_name(2, 'BASE~1.TXT', 5000)])
    listed = file_record([standard_information(USN),
                          attribute_list([(0x10, BASE_RECORD), (0x30, EXTENSION_RECORD)]), data])
    extension = file_record([standard_information(USN), file_name(1, 'base.txt', 6000)],
                            base_reference=BASE_RECORD | (SEQUENCE << 48), number=EXTENSION_RECORD)
    cut = bytearray(win32)
    struct.pack_into('<I', cut, 0x38 + 4, 0x4000)  # the first attribute's length runs past
    return {
        'win32_name': ntfs_input(win32),
        'win32_and_dos': ntfs_input(pair),
        'posix_name': ntfs_input(posix),
        'dos_only': ntfs_input(dos_only),
        'attribute_list': ntfs_input(listed, extension),
        'usn_changed': ntfs_input(win32, usn=USN + 1),
        'other_sequence': ntfs_input(win32, sequence=SEQUENCE + 1),
        'not_in_use': ntfs_input(file_record([standard_information(USN)], flags=0)),
        'attribute_too_long': ntfs_input(bytes(cut)),
    }


# ---- Driver host frames --------------------------------------------------------------

def host_record(channel, frame):
    return bytes([channel]) + u16(len(frame)) + frame


def port_frame(kind, payload=b'', frame_id=7, status=0):
    return u32(kind) + struct.pack('<i', status) + u64(frame_id) + payload


def port_command(code, payload=b''):
    return host_record(1, port_frame(5, u32(1) + u32(code) + u32(len(payload)) + payload))


def device_frame(kind, code=0, output=0, payload=b''):
    return host_record(0, u32(kind) + u32(code) + u32(output) + u32(0) + payload)


@target
def host_frames():
    context = bytearray(84)
    struct.pack_into('<I', context, 0, 1)   # process events
    struct.pack_into('<I', context, 12, 1)  # file events
    struct.pack_into('<I', context, 68, 1 << 20)
    context = bytes(context)
    patterns = text16('\\Device\\HarddiskVolume*\\Users\\*\\secret.txt\0')
    return {
        'commands': b'\x03' + context + port_command(0x20, bytes(4)) +
                    port_command(0x15, u32(4096)) + port_command(0x32, bytes(64)),
        'access_paths': b'\x03' + context + port_command(0x29, u32(1) + patterns),
        'dedupe_and_stacks': b'\x03' + context + port_command(0x2b, u32(30)) +
                             port_command(0x38, u32(1) + u32(16)),
        'reply_then_command': b'\x03' + context + host_record(1, port_frame(4, bytes(20), 99)) +
                              port_command(0x01),
        'device_controls': b'\x01' + device_frame(3, 0x222018, 24) +
                           device_frame(3, 0x222008, 16, u32(1) + u16(1) + u16(0) + u32(1234)),
        'device_close_reopen': b'\x01' + device_frame(2) + device_frame(1) + device_frame(3, 0x222018, 24),
        'unauthenticated': b'\x00' + device_frame(1) + device_frame(3, 0x222018, 24) +
                           host_record(1, port_frame(1, context)),
        'huge_output': b'\x01' + device_frame(3, 0x222018, 0xffffffff),
        'short_frames': b'\x03' + context + host_record(1, b'\x05\x00') + host_record(0, b'\x03'),
        'unknown_port_kind': b'\x03' + context + host_record(1, port_frame(9)),
    }


# ---- 64-bit Arm code and stacks (arm64_unwind) ------------------------------

ARM64_CODE = 0x10000000
ARM64_CODE_SIZE = 8192
ARM64_STACK_TOP = 4096
ARM64_NOP, ARM64_RET = 0xD503201F, 0xD65F03C0


def arm64_bl(source, target):
    return 0x94000000 | (((target - source) >> 2) & 0x3FFFFFF)


def arm64_b(source, target):
    return 0x14000000 | (((target - source) >> 2) & 0x3FFFFFF)


def arm64_input(pc, sp, words, stack=None, lr=0, candidate=0):
    """The header (program counter, stack pointer, link register and a
    candidate return address, as offsets), the code region's words ({offset:
    [words]}) and the stack's 64-bit slots ({offset from the stack pointer:
    value})."""
    code = bytearray(ARM64_CODE_SIZE)
    for at, run in words.items():
        for i, word in enumerate(run):
            struct.pack_into('<I', code, at + 4 * i, word)
    top = bytearray(ARM64_STACK_TOP)
    for at, value in (stack or {}).items():
        struct.pack_into('<Q', top, sp + at, value)
    return u16(pc) + u16(sp) + u16(lr) + u16(candidate) + bytes(code) + bytes(top)


@target
def arm64_unwind():
    caller = {0x1000: [arm64_bl(ARM64_CODE + 0x1000, ARM64_CODE), ARM64_NOP, ARM64_RET]}
    back = ARM64_CODE + 0x1004

    def with_caller(words):
        merged = dict(caller)
        merged.update(words)
        return merged
    return {
        'epilog_post_indexed': arm64_input(0, 0x400, with_caller(
            {0: [ARM64_NOP, 0x910083FF, 0xA8C17BFD, ARM64_RET]}), {0x28: back}, candidate=0x1004),
        'epilog_offset_pair': arm64_input(0, 0x400, with_caller(
            {0: [0xA9417BFD, 0x910083FF, ARM64_RET]}), {0x18: back}),
        'prolog_sub_then_pair': arm64_input(8, 0x400, with_caller(
            {0: [0xD10103FF, 0xA9037BFD, ARM64_NOP, 0xA9BF7BFD]}), {0x38: back}),
        'return_at_pc': arm64_input(0, 0x400, with_caller({0: [ARM64_RET]}), lr=0x1004),
        'tail_branch': arm64_input(0, 0x400, with_caller(
            {0: [ARM64_NOP, arm64_b(ARM64_CODE + 4, ARM64_CODE + 0x800)],
             0x800: [0x910083FF, 0xA8C17BFD, ARM64_RET]}), {0x28: back}),
        'no_prolog_guess': arm64_input(8, 0x400, with_caller(
            {0: [ARM64_NOP, ARM64_NOP, ARM64_NOP, 0xA9BF7BFD]}), {0x08: back}),
        'calls_and_syscall': arm64_input(0, 0x400, with_caller(
            {0: [0xD63F0020, 0xD63F0C20, 0xD4000001, 0x90000000, 0x10000000, 0xB4000000,
                 0x36000000, 0x54000000, 0xAA0103E0, 0x2A0103E0, 0xF9400000]})),
        'stack_edge': arm64_input(0, 0xFF0, {0: [0xA8C17BFD, ARM64_RET]}, {0x8: back}),
        'short': b'\x10\x00',
    }


# ---- ETW event records (etw_events) ------------------------------------------

ETW_PROVIDERS = ['threat_intel', 'kernel_api', 'kernel_process', 'dns', 'keyboard', 'tcpip',
                 'webio', 'wininet', 'wmi', 'amsi', 'attack_surface', 'security', 'ldap',
                 'event_tracing', 'thread_pool']


def etw_record(provider, event_id, data=b'', version=0, opcode=0, flags=0, extended=b''):
    """The header the target reads (provider index, id, version, opcode,
    flags), the extended items' bytes it reads for the flags, then the user
    data or, with flag 8, the values of the schema's properties."""
    return (bytes([ETW_PROVIDERS.index(provider)]) + u16(event_id) + bytes([version, opcode, flags])
            + extended + data)


def etw_values(count, text=b'C:\\Windows\\x.exe'):
    """`count` property values: a number and a byte string each."""
    out = b''
    for i in range(count):
        out += u64(0x1000 * (i + 1)) + bytes([len(text)]) + text
    return out


@target
def etw_events():
    seeds = {}
    schema_events = {
        'threat_intel': list(range(1, 16)) + [21, 22, 24, 25],
        'kernel_api': list(range(1, 9)),
        'tcpip': [1003, 1033, 1034],
        'wmi': [11, 5861],
        'amsi': [1101],
        'attack_surface': [1, 2, 3],
    }
    for provider, ids in schema_events.items():
        for event_id in ids:
            seeds['%s_%d' % (provider, event_id)] = etw_record(provider, event_id,
                                                               etw_values(24), flags=8)
    seeds['thread_pool_alloc'] = etw_record('thread_pool', 1, etw_values(8), opcode=32, flags=8)
    seeds['thread_pool_start'] = etw_record('thread_pool', 2, etw_values(8), opcode=34, flags=8)
    start_key = bytes([8]) + u64(0x0123456789)
    stack = bytes([3]) + u64(7) + u64(0x7ff000001000) + u64(0x7ff000002000)
    seeds['threat_intel_with_stack'] = etw_record('threat_intel', 1, etw_values(24),
                                                  flags=8 | 2 | 4, extended=start_key + stack)
    seeds['kernel_api_agent_pid'] = etw_record('kernel_api', 3, etw_values(24), flags=8 | 1)
    for provider, ids in {'dns': [3008, 1016], 'event_tracing': [0, 1, 2, 3, 4, 5, 255],
                          'ldap': [0, 1, 2], 'kernel_process': [1, 2, 3, 5, 6],
                          'keyboard': [0, 1], 'webio': [1, 2], 'wininet': [1, 2],
                          'security': [4624, 4688, 4697]}.items():
        for event_id in ids:
            text = 'C:\\Windows\\x.exe\0'.encode('utf-16-le')
            seeds['%s_%d' % (provider, event_id)] = etw_record(
                provider, event_id, u32(4242) + u64(1) + text + bytes(32))
    seeds['empty'] = b''
    return seeds


# ---- The host's kernel records (host_records) --------------------------------

def live_head(kind, size, pid=4242, tid=4242, time_ns=123456789):
    return u32(kind) + u32(size) + u64(time_ns) + u32(pid) + u32(tid)


def live_exec(path, arguments, flags=0, path_size=None, args_size=None):
    args = b''.join(a + b'\0' for a in arguments)
    path_bytes = path + b'\0'
    body = (u32(1) + u32(0) + u64(987654321) + u64(77) + u32((8 << 20) | 1) +
            u16(len(path_bytes) if path_size is None else path_size) +
            u16(len(args) if args_size is None else args_size) + u32(flags) + u32(0) +
            path_bytes + args)
    return live_head(1, 24 + len(body)) + body


def live_flow(kind, family, local, remote, local_port=40000, remote_port=443):
    body = (u16(family) + u16(local_port) + u16(remote_port) + u16(0) +
            local.ljust(16, b'\0') + remote.ljust(16, b'\0'))
    return live_head(kind, 24 + len(body)) + body


@target
def host_records():
    record = b'\x00'  # the first byte chooses: even a record, odd a /proc text
    text = b'\x01'
    return {
        'exec': record + live_exec(b'/usr/bin/sh', [b'sh', b'-c', b'echo hi']),
        'exec_cut_arguments': record + live_exec(b'./a.out', [b'a'] * 3, flags=1),
        'exec_sizes_past_end': record + live_exec(b'/bin/x', [b'x'], path_size=600),
        'exec_args_past_end': record + live_exec(b'/bin/x', [b'x'], args_size=9000),
        'fork': record + live_head(2, 40) + u32(4343) + u32(0) + u64(5),
        'exit_signal': record + live_head(3, 40) + u32(9) + u32(0) + u64(5),
        'exit_code': record + live_head(3, 40) + u32(3 << 8) + u32(0) + u64(5),
        'connect_v4': record + live_flow(4, 2, bytes([10, 0, 0, 1]), bytes([93, 184, 216, 34])),
        'accept_v6': record + live_flow(5, 10, bytes(15) + b'\x01', bytes([0x20, 0x01]) + bytes(14)),
        'flow_bad_family': record + live_flow(4, 7, b'', b''),
        'unknown_kind': record + live_head(9, 24),
        'short_head': record + u32(1) + u32(24),
        'stat': text + b'4242 (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 7 0 0 20 0 1 0 '
                       b'987 1000000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0',
        'stat_no_close': text + b'4242 (name S 1 2 3',
        'syscall': text + b'7 0x5 0x7ffd1000 0x10 0x0 0x0 0x0 0x7ffd0ff8 0x7f0000001234',
        'syscall_running': text + b'running',
        'syscall_none': text + b'-1 0x7ffd0ff8 0x7f0000001234',
        'cmdline': text + b'/usr/bin/sleep\x003600\x00',
    }


# ---- The vault and the stored configuration (vault) --------------------------

@target
def vault():
    import base64
    config = json.dumps({'inputs': [{'id': 'p1', 'revision': 3, 'policy': {'windows': {}}}],
                        'revision': 7}).encode()

    def record(value, t='2026-01-01T00:00:00.000Z'):
        return json.dumps({'t': t, 'v': base64.b64encode(value).decode()}).encode()
    return {
        'file_short': b'\x00' + bytes(20),
        'file_salt_vector_tag': b'\x00' + bytes(8 + 12 + 16 + 5),
        'file_empty': b'\x00',
        'record_config': b'\x01' + record(config),
        'record_not_json_config': b'\x01' + record(b'{"inputs": ['),
        'record_without_value': b'\x01' + json.dumps({'t': 'x'}).encode(),
        'record_bad_base64': b'\x01' + b'{"t": "x", "v": "@@@="}',
        'record_truncated': b'\x01' + record(config)[:30],
        'record_value_types': b'\x01' + b'{"t": 5, "v": ["a"]}',
        'store_config': b'\x02' + config,
        'store_text_with_zero': b'\x02' + b'{"a":"b"}\x00tail',
    }


def main(names):
    for name in names or sorted(TARGETS):
        directory = os.path.join(HERE, 'corpus', name)
        os.makedirs(directory, exist_ok=True)
        for file_name, data in TARGETS[name]().items():
            with open(os.path.join(directory, file_name), 'wb') as out:
                out.write(data)


if __name__ == '__main__':
    main(sys.argv[1:])
