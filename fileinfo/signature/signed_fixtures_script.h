// The script that builds the code-signature fixtures of the tests and the
// benchmark: test certificate authorities made with openssl, copies of one
// PE image signed with osslsigncode in every way the verification tells
// apart, and catalogs signed with openssl cms. Its users write it into a
// temporary directory of their own and run it there.
// Test-only; no state.
#pragma once

namespace codesig_test {

// Usage: bash <script> <work dir> <PE image>; writes "done" last.
inline constexpr const char* kMakeSignedFixturesScript = R"SH(
set -euo pipefail
W=$1
PE=$2
cd "$W"
mkdir -p issuers ca
: > ca/index.txt
echo 1000 > ca/serial

cat > ext.cnf <<'CNF'
[ca_ext]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[leaf_ext]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
[tsa_ext]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
authorityKeyIdentifier=keyid
[server_ext]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
authorityKeyIdentifier=keyid
CNF

cat > ca.cnf <<'CNF'
[ca]
default_ca=dated
[dated]
dir=.
database=ca/index.txt
new_certs_dir=ca
serial=ca/serial
default_md=sha256
policy=any
unique_subject=no
copy_extensions=none
[any]
commonName=supplied
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
csr() { openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"; }
# issue <name> <issuer> <extensions> <serial> [days]
issue() {
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$4" \
    -days "${5:-3650}" -extfile ext.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
}
# dated <name> <issuer> <start> <end>
dated() {
  openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" \
    -startdate "$3" -enddate "$4" -extfile ext.cnf -extensions leaf_ext -notext \
    -out "$1.pem" 2>/dev/null
}
root() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 7300 -sha256 \
    -config ext.cnf -extensions ca_ext -out "$1.pem" 2>/dev/null
}

root root "/O=Tarnvik Test/CN=Tarnvik Test Root"
root rogue "/CN=Rogue Test Root"
for name in inter inter2; do key $name; done
csr inter "/O=Tarnvik Test/CN=Tarnvik Test Code CA"
issue inter root ca_ext 0x1001
csr inter2 "/CN=Tarnvik Orphan CA"
issue inter2 root ca_ext 0x1002
key rogueinter; csr rogueinter "/CN=Rogue Code CA"; issue rogueinter rogue ca_ext 0x2001

for name in leaf fetch orphan expired future distrusted server rogueleaf; do key $name; done
csr leaf "/O=Tarnvik Test/CN=Tarnvik Test Publisher"; issue leaf inter leaf_ext 0x0a0201
csr fetch "/CN=Tarnvik Fetch Publisher"; issue fetch inter leaf_ext 0x3001
csr orphan "/CN=Tarnvik Orphan Publisher"; issue orphan inter2 leaf_ext 0x3002
csr expired "/CN=Tarnvik Expired Publisher"; dated expired inter 20200101000000Z 20210101000000Z
csr future "/CN=Tarnvik Future Publisher"; dated future inter 20900101000000Z 20910101000000Z
csr distrusted "/CN=Tarnvik Distrusted Publisher"; issue distrusted inter leaf_ext 0x3003
csr server "/CN=Tarnvik Server Only"; issue server inter server_ext 0x3004
csr rogueleaf "/CN=Rogue Publisher"; issue rogueleaf rogueinter leaf_ext 0x3005

key tsa; csr tsa "/O=Tarnvik Test/CN=Tarnvik Test Time Stamps"; issue tsa root tsa_ext 0x4001
cat > ts.cnf <<'CNF'
[tsa]
default_tsa=responder
[responder]
serial=./tsaserial
crypto_device=builtin
signer_cert=./tsa.pem
signer_key=./tsa.key
signer_digest=sha256
default_policy=1.2.3.4.1
digests=sha1, sha256
accuracy=secs:1
ordering=no
tsa_name=no
ess_cert_id_chain=no
ess_cert_id_alg=sha256
CNF
echo 01 > tsaserial

cat inter.pem > issuers/inter.pem

cp "$PE" unsigned.dll
# sign <out> <cert chain file> <key> [extra options...]
sign() {
  local out=$1 certs=$2 k=$3
  shift 3
  osslsigncode sign -certs "$certs" -key "$k.key" -n "Tarnvik Tool" \
    -i "https://tarnvik.example/info" "$@" -in unsigned.dll -out "$out" >/dev/null
}
cat leaf.pem inter.pem > leaf_chain.pem
cat expired.pem inter.pem > expired_chain.pem
cat future.pem inter.pem > future_chain.pem
cat distrusted.pem inter.pem > distrusted_chain.pem
cat server.pem inter.pem > server_chain.pem
cat rogueleaf.pem rogueinter.pem rogue.pem > rogue_chain.pem
sign trusted.dll leaf_chain.pem leaf -h sha256
sign expired.dll expired_chain.pem expired
sign future.dll future_chain.pem future
sign untrusted_root.dll rogue_chain.pem rogueleaf
sign missing_intermediate.dll fetch.pem fetch
sign orphan.dll orphan.pem orphan
sign distrusted.dll distrusted_chain.pem distrusted
sign wrong_usage.dll server_chain.pem server
osslsigncode sign -certs leaf_chain.pem -key leaf.key -h sha1 -in unsigned.dll \
  -out primary_sha1.dll >/dev/null
osslsigncode sign -nest -certs leaf_chain.pem -key leaf.key -h sha256 -n "Nested" \
  -in primary_sha1.dll -out nested.dll >/dev/null
# One byte of the image changed after signing (inside the first section).
cp trusted.dll tampered.dll
printf '\x5a' | dd of=tampered.dll bs=1 seek=1040 conv=notrunc 2>/dev/null
# The catalogs: trust lists of member hashes (the Authenticode digest of a
# PE image, the digest of all bytes of any other file) signed with
# openssl cms. The member tag is the hash as UTF-16LE upper-case hex.
printf 'plain text, signed through a catalog\n' > notes.txt
cp unsigned.dll app.dll
printf '\0\0\0\0\0\0\0\0' >> app.dll
cat > catalog.py <<'PY'
import hashlib, struct, sys

def digest(path, algo):
    data = open(path, 'rb').read()
    if data[:2] != b'MZ':
        return hashlib.new(algo, data).digest()
    nt = struct.unpack_from('<I', data, 60)[0]
    opt = nt + 24
    magic = struct.unpack_from('<H', data, opt)[0]
    count = opt + (92 if magic == 0x10B else 108)
    entry = count + 4 + 32
    va, size = struct.unpack_from('<II', data, entry)
    h = hashlib.new(algo)
    h.update(data[:opt + 64])
    h.update(data[opt + 68:entry])
    h.update(data[entry + 8:va if size else len(data)])
    if size:
        h.update(data[va + size:])
    return h.digest()

def der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + body

def oid(text):
    parts = [int(p) for p in text.split('.')]
    body = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return der(0x06, body)

def seq(*items):
    return der(0x30, b''.join(items))

out, algo = sys.argv[1], sys.argv[2]
subjects = []
for path in sys.argv[3:]:
    tag = digest(path, algo).hex().upper().encode('utf-16-le')
    subjects.append(seq(der(0x04, tag), der(0x31, b'')))
ctl = seq(seq(oid('1.3.6.1.4.1.311.12.1.1')), der(0x04, b'\x11' * 16),
          der(0x17, b'260101000000Z'), seq(oid('1.3.6.1.4.1.311.12.1.2'), b'\x05\x00'),
          seq(*subjects))
open(out, 'wb').write(ctl)
PY
# catalog <out> <algorithm> <signer> <files...>
catalog() {
  local out=$1 algo=$2 signer=$3
  shift 3
  python3 catalog.py "$out.ctl" "$algo" "$@"
  openssl cms -sign -binary -nodetach -outform DER -md sha256 \
    -econtent_type 1.3.6.1.4.1.311.10.1 -in "$out.ctl" -signer "$signer.pem" \
    -inkey "$signer.key" -certfile inter.pem -out "$out"
}
catalog system.cat sha256 leaf unsigned.dll
catalog system_sha1.cat sha1 leaf notes.txt
catalog package.cat sha256 leaf app.dll
catalog expired_catalog.cat sha256 expired unsigned.dll
echo ok > done
)SH";

}  // namespace codesig_test
