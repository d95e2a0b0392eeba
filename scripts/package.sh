#!/usr/bin/env bash
# Builds the Debian packages velun, velun-gui and velun-reference from this tree with
# debhelper (debian/), in a build directory of their own, and checks them with lintian.
#
# Usage: scripts/package.sh [--out DIR] [--intermediate-cert FILE.der] [--no-lintian]
#   --out DIR                where the .deb files go (default build-deb); the build tree
#                            is DIR/obj and is reused by the next run
#   --intermediate-cert FILE the relays' intermediate certificate to ship in velun
# As root it first installs what is missing (scripts/install-deps.sh). The version is
# that of project() in CMakeLists.txt. Ends with the paths of the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

out=build-deb
cert=""
lintian=1
while (($#)); do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --intermediate-cert) cert=$(realpath "$2"); shift 2 ;;
    --no-lintian) lintian=0; shift ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
case "$out/" in
  "$ROOT"/*) build_dir=${out#"$ROOT"/}/obj ;;  # debhelper wants it relative to the tree
  *) build_dir=$out/obj ;;
esac
started=$(date +%s)

if [[ $(id -u) -eq 0 ]]; then scripts/install-deps.sh; fi
dpkg-checkbuilddeps

version=$(sed -n 's/^project(Velun VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }
# Dates in the packages (man pages, AppStream release) come from the last commit.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
commit=$(git rev-parse --short HEAD 2>/dev/null || true)
cat >debian/changelog <<CHANGELOG
velun ($version) unstable; urgency=medium

  * Built from the source tree${commit:+ at commit $commit}.

 -- Velun maintainers <maintainers@velun.app>  $(date -R -u -d "@$SOURCE_DATE_EPOCH")
CHANGELOG

extra=()
[[ -n $cert ]] && extra+=("-DVELUN_INTERMEDIATE_CERT=$cert")
if command -v ccache >/dev/null; then
  # debhelper gives the build a HOME of its own: keep the user's compiler cache.
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
rm -f "$out"/velun*_"$version"_*.deb "$out"/velun*_"$version"_*.ddeb
export VELUN_BUILD_DIR=$build_dir VELUN_DEB_DIR=$out VELUN_CMAKE_EXTRA="${extra[*]}"
export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
debian/rules binary
gui=debian/velun-gui
desktop-file-validate "$gui"/usr/share/applications/*.desktop "$gui"/etc/xdg/autostart/*.desktop
appstreamcli validate --no-net "$gui"/usr/share/metainfo/*.metainfo.xml
dh_clean  # the staging trees under debian/; the build tree stays for the next run

debs=("$out"/velun*_"$version"_*.deb)
if ((lintian)); then
  echo "lintian:"
  lintian --fail-on error --info "${debs[@]}"
fi
echo "built in $(($(date +%s) - started)) s:"
printf '  %s\n' "${debs[@]}"
