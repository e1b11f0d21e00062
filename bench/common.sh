# Sourced by the bench drivers (run.sh, apply.sh, updates.sh): where things are, the Release
# build they measure and the line on the machine their reports open with.
#
#   source "$(dirname "$0")/common.sh" "$@"     sets here, root, work (from $1 or $BENCH_WORK), build

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
work=${1:-${BENCH_WORK:-$here/scratch}}
build=${MENDKIT_BENCH_BUILD_DIR:-$root/build-bench}

# bench_build "PACKAGES" TARGET...: installs the Debian packages missing of PACKAGES, builds the
# targets in Release into $build and copies the programs into $work/bin.
bench_build() {
    MENDKIT_EXTRA_PACKAGES="$1" "$root/scripts/deps.sh"
    shift
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMENDKIT_TESTS=OFF >/dev/null
    cmake --build "$build" --target "$@" >/dev/null
    mkdir -p "$work/bin"
    local t
    for t in "$@"; do
        case $t in
            mendpack) cp "$build/pack/mendpack" "$work/bin/" ;;
            mendkit) cp "$build/tool/mendkit" "$work/bin/" ;;
            *) cp "$build/bench/$t" "$work/bin/" ;;
        esac
    done
}

# The processors, memory and kernel, without a line end.
bench_machine() {
    printf 'Machine: %s CPUs, %s, %s RAM, %s' "$(nproc)" \
        "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')" \
        "$(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)" "$(uname -sr)"
}
