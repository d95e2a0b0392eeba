#!/usr/bin/env bash
# Installs what is missing, builds everything and the Debian packages, runs every test
# (among them the packages installed and used as a user would), then runs each fuzz
# target briefly. With --sanitize, the unit and integration tests also run under ASan
# and UBSan (not yet part of CI: its run time on a fresh machine is still to be measured).
# Usage: scripts/test.sh [--fuzz-seconds N] [--sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=10
sanitize=0
while (($#)); do
  case "$1" in
    --fuzz-seconds) fuzz_seconds=$2; shift 2 ;;
    --sanitize) sanitize=1; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
# The Debian packages, which the ctest InstalledSystem installs, uses and purges.
scripts/package.sh --out build/debs
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# The unit and integration tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (the namespace suites, the end-to-end scripts and the
# installed system stay with the plain build: they add minutes and little here).
if ((sanitize)); then
  sanitized=(velun_crypto_tests velun_wipe_tests velun_records_tests velun_stats_tests velun_settings_tests
    velun_trust_tests velun_dispatcher_core_tests velun_dispatcher_tests velun_data_path_tests velun_liveness_tests
    velun_provider_tests velun_handshake_tests velun_transport_tests velun_packet_tunnel_provider_tests
    velun_platform_tests velun_daemon_tests velun_account_refresh_tests velun_relay_core_tests
    velun_relay_service_tests)
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUN_SANITIZE=ON -DVELUN_BENCH=OFF
  cmake --build build-sanitize -j "$jobs" --target "${sanitized[@]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 600 \
    -E '_NOT_BUILT|Netns|EndToEnd|InstalledSystem|UnitSecurityScore|gui'
fi

if ((fuzz_seconds > 0)); then
  scripts/fuzz.sh --seconds "$fuzz_seconds"
fi
echo "all tests passed"
