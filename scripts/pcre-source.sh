#!/usr/bin/env bash
# Fetches Debian's source package of the first PCRE library (pcre3, with
# Debian's patches applied) once, into the cache folder
#   ${XDG_CACHE_HOME:-$HOME/.cache}/quorix/pcre3/source
# which the builds compile it from (cmake/QuorixPcre.cmake): the mingw build
# always, a Linux build where the system has no libpcre3-dev.  apt-get source
# needs a deb-src entry: when the machine has none, one is added for the
# archive its own apt sources already name for this release
# (/etc/apt/sources.list.d/quorix-deb-src.sources or .list).
#   scripts/pcre-source.sh          prints the source folder
set -euo pipefail

cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorix/pcre3
dest=$cache/source
if [ -f "$dest/pcre_compile.c" ]; then
  echo "pcre-source: $dest"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "pcre-source: run as root, or add a deb-src entry and run again" >&2; exit 1; }
  sudo="sudo"
fi
# shellcheck disable=SC1091
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "pcre-source: /etc/os-release names no release" >&2; exit 1; }

# The machine's apt source files that apt reads.
source_files() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && echo "$f"
  done
  return 0
}

has_deb_src() {
  local f
  while read -r f; do
    case $f in
    *.sources) grep -Eq '^Types:.*\bdeb-src\b' "$f" && return 0 ;;
    *) grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$f" && return 0 ;;
    esac
  done < <(source_files)
  return 1
}

# deb822 stanzas of the release's binary archive (suite $1), turned into
# deb-src stanzas for the same URIs, components and key, and suite $2.
deb822_entries() {
  awk -v suite="$1" -v as="$2" '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uris != "") {
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, as, comps
        if (key != "") printf "Signed-By:%s\n", key
        printf "\n"
      }
      types = uris = suites = comps = key = enabled = ""; field = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (field == "signed-by") key = key "\n" $0; next }
    {
      name = tolower($1); sub(/:$/, "", name); value = $0; sub(/^[^:]*:[ \t]*/, "", value); field = name
      if (name == "types") types = value
      else if (name == "uris") uris = value
      else if (name == "suites") suites = value
      else if (name == "components") comps = value
      else if (name == "enabled") enabled = tolower(value)
      else if (name == "signed-by") key = (value == "" ? "" : " " value)
    }
    END { flush() }' "$3"
}

# One-line entries of the release's binary archive (suite $1) as deb-src
# lines for suite $2.
one_line_entries() {
  awk -v suite="$1" -v as="$2" '
    $1 == "deb" {
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts $i " "; i++ } opts = opts $i " "; i++ }
      if ($(i + 1) != suite) next
      line = "deb-src " opts
      line = line $i " " as
      for (j = i + 2; j <= NF; j++) line = line " " $j
      print line
    }' "$3"
}

# Adds deb-src entries for suite $1 of the release's archive to the file
# /etc/apt/sources.list.d/quorix-deb-src.sources (or .list).
add_deb_src() {
  local f stanzas lines
  stanzas=$(mktemp) lines=$(mktemp)
  while read -r f; do
    case $f in
    *.sources) deb822_entries "$codename" "$1" "$f" >>"$stanzas" ;;
    *) one_line_entries "$codename" "$1" "$f" >>"$lines" ;;
    esac
  done < <(source_files)
  if [ -s "$stanzas" ]; then
    $sudo tee -a /etc/apt/sources.list.d/quorix-deb-src.sources <"$stanzas" >/dev/null
    echo "pcre-source: deb-src for $1 in /etc/apt/sources.list.d/quorix-deb-src.sources"
  elif [ -s "$lines" ]; then
    $sudo tee -a /etc/apt/sources.list.d/quorix-deb-src.list <"$lines" >/dev/null
    echo "pcre-source: deb-src for $1 in /etc/apt/sources.list.d/quorix-deb-src.list"
  fi
  rm -f "$stanzas" "$lines"
  [ -f /etc/apt/sources.list.d/quorix-deb-src.sources ] || [ -f /etc/apt/sources.list.d/quorix-deb-src.list ] || {
    echo "pcre-source: no apt source of the release '$codename' to derive a deb-src entry from" >&2
    exit 1
  }
}

reachable() { apt-get source --print-uris pcre3 >/dev/null 2>&1; }

if ! reachable; then
  has_deb_src || add_deb_src "$codename"
  $sudo apt-get update -q
fi
# Releases after bookworm dropped pcre3; its source stays in the bookworm
# suite of the same archive.
if ! reachable && [ "$codename" != bookworm ]; then
  add_deb_src bookworm
  $sudo apt-get update -q
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -q pcre3)
unpacked=$(find "$work" -mindepth 2 -maxdepth 2 -name pcre_compile.c -printf '%h\n' | head -n 1)
[ -n "$unpacked" ] || { echo "pcre-source: apt-get source pcre3 gave no PCRE source" >&2; exit 1; }
mv "$unpacked" "$dest"
echo "pcre-source: $dest"
