# Shared by the scripts that build a dependency from Debian source once per machine
# (scripts/check-openssl, scripts/freethreaded-python). Sourced, not run.
#
# The caller sets SUITE (the suite the source comes from) and WORK (its scratch folder) before
# private_apt, and PACKAGES (Debian packages the build needs) before install_missing_packages.
# DEBIAN_CACHE is where builds are kept: /opt as root, else ${XDG_CACHE_HOME:-~/.cache}/vesperline,
# outside the clone so that every clone on the machine reuses one build.

step() { printf '\n==== [%s] %s ====\n' "$(date +%H:%M:%S)" "$*"; }
die() { echo "error: $*" >&2; exit 1; }
is_root() { (($(id -u) == 0)); }

if is_root; then
  DEBIAN_CACHE=/opt
else
  DEBIAN_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/vesperline
fi
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

# The machine's own suite.
this_suite() { (. /etc/os-release && echo "${VERSION_CODENAME:-}"); }

# The URI of the Debian archive entry in the machine's apt configuration: the one that serves
# the machine's own suite itself (not -security or -updates), deb822 files first.
archive_uri() {
  local suite=$1 f
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      if [[ -f $f ]]; then cat "$f"; echo; fi
    done
  } | awk -v suite="$suite" '
    function flush() {
      if (types ~ /(^|[ \t])deb(-src)?([ \t]|$)/ && (" " suites " ") ~ ("[ \t]" suite "[ \t]") \
          && uris != "" && enabled != "no") {
        split(uris, u, /[ \t]+/); print u[1]
      }
      types = suites = uris = enabled = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[A-Za-z-]+:/ {
      key = tolower(substr($0, 1, index($0, ":") - 1)); val = substr($0, index($0, ":") + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", val)
      if (key == "types") types = val; else if (key == "suites") suites = val
      else if (key == "uris") uris = val; else if (key == "enabled") enabled = tolower(val)
    }
    END { flush() }'
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [[ -f $f ]]; then cat "$f"; fi
  done | awk -v suite="$suite" '
    /^[ \t]*#/ { next }
    $1 == "deb" || $1 == "deb-src" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) print $i
    }'
}

# A private apt state under WORK that lists only SUITE's sources: the system's apt lists and
# sources stay as they are. Only source is fetched from it, never a binary.
APT_DIR=
APT=()
private_apt() {
  local own uri
  own=$(this_suite)
  uri=$(archive_uri "$own" | sed -n 1p)
  [[ -n $uri ]] || die "no Debian archive entry for '$own' in /etc/apt/sources.list{,.d}"
  APT_DIR=$WORK/apt
  rm -rf "$APT_DIR"
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$SUITE" "$KEYRING" >"$APT_DIR/sources.list.d/deb-src-$SUITE.sources"
  # apt downloads as _apt where it can write.
  if is_root; then chown -R _apt "$APT_DIR/lists" "$APT_DIR/cache" 2>/dev/null || true; fi
  APT=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$APT_DIR/sources.list.d"
       -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache")
  echo "deb-src $SUITE from the archive of $own's apt entry, apt state in $APT_DIR"
  apt-get "${APT[@]}" update -qq
}

# Debian source versions of PACKAGE in SUITE, newest first.
suite_versions() {
  apt-cache "${APT[@]}" madison "$1" | awk -F'|' -v suite="$SUITE" '
    { gsub(/^ +| +$/, "", $2); gsub(/^ +| +$/, "", $3) }
    $3 ~ /Sources$/ && index($3, " " suite "/") { print $2 }' | sort -u -V -r
}

# download_source PACKAGE DIR VERSION...: fetches the first of the versions that the mirror
# serves (.dsc and tarballs) into DIR, emptied first; sets SOURCE_VERSION.
SOURCE_VERSION=
download_source() {
  local package=$1 dl=$2 v
  shift 2
  rm -rf "$dl"
  mkdir -p "$dl"
  # apt downloads as _apt where it can write.
  chown _apt "$dl" 2>/dev/null || true
  SOURCE_VERSION=
  for v in "$@"; do
    # The index can list a version the mirror no longer serves: fall back to the next one.
    if (cd "$dl" && apt-get "${APT[@]}" source -q --download-only "$package=$v"); then
      SOURCE_VERSION=$v
      return 0
    fi
    echo "$package=$v could not be fetched"
    rm -f "$dl"/*
  done
  die "no $package source from $SUITE could be fetched"
}

install_missing_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  is_root || die "missing Debian packages: ${missing[*]} (apt-get install them as root)"
  step "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
