#!/usr/bin/env bash
# The release files signed with keys that settings name, as a maker makes them:
# scripts/publish from the Release trees, once without settings and once with
# the keys of a throw-away authority made here (openssl: a CA and a code-signing
# certificate; minisign; gpg). The Authenticode signatures hold against that
# authority and fail against another and on a file changed after signing; the
# signature is all that differs from the unsigned files; SHA256SUMS.minisig and
# InRelease hold, and fail for changed files.
#   signing.sh SOURCE
set -uo pipefail
source=$1
fail=0
. "$source/tests/dist/guest-lib.sh"
ok() { echo "ok: $*"; }
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1; rm -rf "$work"' EXIT
cd "$work"

# The authority and its code-signing certificate, from a day before the
# release's time, and another authority that signed nothing of ours.
epoch=$(git -C "$source" log -1 --format=%ct)
authority() {  # NAME
    faketime "@$((epoch - 86400))" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" \
        -days 3650 -subj "/CN=$1" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
authority "Daxo Test CA" && authority "Other CA" || bad "openssl could not make the authorities"
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Daxo Test Signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
faketime "@$((epoch - 86400))" openssl x509 -req -in signer.csr -CA "Daxo Test CA.pem" -CAkey "Daxo Test CA.key" \
    -CAcreateserial -days 3650 -extfile signer.ext -out signer.pem 2>/dev/null || bad "openssl could not sign the certificate"
minisign -G -W -p minisign.pub -s minisign.key >/dev/null || bad "minisign -G failed"
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-gen-key "Daxo Test Archive <archive@daxo.invalid>" ed25519 sign never 2>/dev/null ||
    bad "gpg could not make a key"
fingerprint=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" {print $10; exit}')

publish() {  # DIR [SETTING=VALUE...]
    local dir=$1; shift
    env "$@" "$source/scripts/publish" "$dir" >"$dir.out" 2>&1 || { cat "$dir.out"; bad "scripts/publish $dir failed"; }
}
publish unsigned -u DAXO_AUTHENTICODE_CERT -u DAXO_AUTHENTICODE_KEY -u DAXO_MINISIGN_KEY -u DAXO_APT_KEY
keys=(DAXO_AUTHENTICODE_CERT="$work/signer.pem" DAXO_AUTHENTICODE_KEY="$work/signer.key"
    DAXO_MINISIGN_KEY="$work/minisign.key" DAXO_APT_KEY="$fingerprint")
publish signed "${keys[@]}"
# Signed again, later: the same signatures (the signing time is the release's).
sleep 1
publish again "${keys[@]}"
expect "signed twice: the same files" "$(cd again && sha256sum *.zip *.msi SHA256SUMS*)" \
    "$(cd signed && sha256sum *.zip *.msi SHA256SUMS*)"
expect "without settings: one line says what is unsigned" "$(cat unsigned.out)" \
    "unsigned, no key named: the Windows programs and MSI (DAXO_AUTHENTICODE_CERT, DAXO_AUTHENTICODE_KEY); the apt repository's InRelease (DAXO_APT_KEY); SHA256SUMS (DAXO_MINISIGN_KEY)"
expect "with the settings: nothing said" "$(cat signed.out)" ""
expect "without settings: no signature files" "$(ls unsigned/SHA256SUMS.minisig unsigned/apt/InRelease 2>/dev/null)" ""

zip=$(cd signed && ls DaxoUpdaterWin-*.zip) msi=$(cd signed && ls DaxoUpdaterWin-*.msi)
for d in unsigned signed; do mkdir "$d.zip" && (cd "$d.zip" && unzip -q "../$d/$zip"); done
verify() {  # FILE CA
    osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.out" 2>&1
}
programs=$(cd signed.zip && ls *.exe)
[ -n "$programs" ] || bad "no program in $zip"
for f in $programs "$msi"; do
    if [ "$f" = "$msi" ]; then file=signed/$f unsigned=unsigned/$f; else file=signed.zip/$f unsigned=unsigned.zip/$f; fi
    verify "$file" "Daxo Test CA.pem" && ok "$f: signed, the signature holds" || { cat verify.out; bad "$f: osslsigncode verify failed"; }
    verify "$file" "Other CA.pem" && bad "$f: verified against an authority that did not sign it" || ok "$f: not verified against another authority"
    verify "$unsigned" "Daxo Test CA.pem" && bad "$f: verified without a signature" || ok "$f: unsigned when no key is named"
    # One byte changed after signing: in the program's code, in the installer's cabinet.
    at=$(($(stat -c %s "$file") / 3))
    [ "$f" != "$msi" ] || at=$(($(grep -obUa MSCF "$file" | head -n1 | cut -d: -f1) + 200))
    cp "$file" changed
    printf '\x5a' | dd of=changed bs=1 seek=$at conv=notrunc status=none
    cmp -s changed "$file" && printf '\xa5' | dd of=changed bs=1 seek=$at conv=notrunc status=none
    verify changed "Daxo Test CA.pem" && bad "$f: a byte changed after signing passed the check" || ok "$f: changed after signing, refused"
done

# The signature is the only difference: a program with it taken away is the
# unsigned build's; so is each file the installer holds, and its tables are the
# same but for the signed programs' sizes. Its own signature is a stream of its own.
bare() {  # FILE: taken out of its signature where it has one
    osslsigncode remove-signature -in "$1" -out "$1.bare" >/dev/null 2>&1 && mv "$1.bare" "$1"
    rm -f "$1.bare"
}
for f in $programs; do
    cp "signed.zip/$f" "$f" && bare "$f"
    cmp -s "$f" "unsigned.zip/$f" && ok "$f: without its signature, the unsigned build's" ||
        bad "$f: the signed program differs from the unsigned one beyond its signature"
done
inside() {  # MSI: its files (each program without its signature), its tables, its summary
    local dir
    dir=$(mktemp -d "$work/inside.XXXXXX")
    (cd "$dir" && msiextract "$1" >/dev/null)
    find "$dir" -type f | sort | while read -r f; do
        case $f in *.exe) bare "$f" ;; esac
        echo "${f#"$dir"/} $(sha256sum <"$f" | cut -c1-16)"
    done
    # The signed programs' sizes and hashes aside (File, MsiFileHash), and the
    # package code, which follows from the files.
    for t in $(msiinfo tables "$1" | grep -vx _SummaryInformation | sort); do
        echo "$t $(msiinfo export "$1" "$t" | awk -F'\t' -v OFS='\t' -v t="$t" '
            t == "File" && $3 ~ /\.exe$/ {$4 = "(size)"}
            t == "MsiFileHash" && $1 ~ /\.exe$/ {$3 = $4 = $5 = $6 = "(hash)"} {print}' | sha256sum | cut -c1-16)"
    done
    msiinfo suminfo "$1" | grep -v '^Revision number'
}
expect "$msi: its files, tables and summary, signatures aside" "$(inside "$work/signed/$msi")" "$(inside "$work/unsigned/$msi")"
expect "$msi: its own signature's stream" "$(msiinfo streams "signed/$msi" | grep -c DigitalSignature)" 1
expect "the zip: the other files" "$(cd signed.zip && ls | grep -v '\.exe$' | xargs sha256sum)" \
    "$(cd unsigned.zip && ls | grep -v '\.exe$' | xargs sha256sum)"
expect "the packages" "$(cd signed && sha256sum *.deb)" "$(cd unsigned && sha256sum *.deb)"

# The checksums, signed: a user checks them with the maker's public key.
(cd signed && minisign -Vm SHA256SUMS -p ../minisign.pub >/dev/null) && ok "SHA256SUMS.minisig holds" ||
    bad "minisign -Vm SHA256SUMS failed"
(cd signed && sha256sum --quiet -c SHA256SUMS) && ok "the sums hold" || bad "sha256sum -c failed"
sed -i 's/_amd64\.deb$/_arm64.deb/' signed/SHA256SUMS
(cd signed && minisign -Vm SHA256SUMS -p ../minisign.pub >/dev/null 2>&1) && bad "a changed SHA256SUMS passed minisign" ||
    ok "a changed SHA256SUMS: refused by minisign"

# The repository's InRelease: signed by the key, its public part beside it.
gpg --batch --dearmor <signed/apt/daxo-archive-keyring.asc >keyring.gpg
gpgv --keyring "$work/keyring.gpg" signed/apt/InRelease 2>/dev/null && ok "InRelease signed by the key" ||
    bad "gpgv InRelease failed"
expect "InRelease: the Release signed" "$(gpg --batch --decrypt signed/apt/InRelease 2>/dev/null)" "$(cat signed/apt/Release)"
sed -i 's/^Label: .*/Label: Someone Else/' signed/apt/InRelease
gpgv --keyring "$work/keyring.gpg" signed/apt/InRelease 2>/dev/null && bad "a changed InRelease passed gpgv" ||
    ok "a changed InRelease: refused"
exit $fail
