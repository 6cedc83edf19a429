#!/bin/sh
# The package's postinst and postrm, run as dpkg runs them, over an
# /etc/systemd/system and an /etc/init.d of the test's own (a private mount
# namespace), with stand-ins for deb-systemd-helper and update-rc.d that
# write down how they were called. The postinst moves a poweron.service
# link below multi-user.target only on an upgrade from a version that made
# it, before 1.2.0: an administrator's own link stays on later upgrades. The
# purge removes every link to the package's units and no other unit's.
# usage: maintscripts.sh SOURCE_DIR
set -eu
fail() { echo "maintscripts: $*" >&2; exit 1; }
units=/etc/systemd/system
old=$units/multi-user.target.wants/poweron.service
new=$units/dev-ttyS0.device.wants/poweron.service

# calls: what the stand-ins were asked, one line each, in order.
calls() { cat "$stage/calls"; }
# fresh: empty unit and init folders, nothing called yet.
fresh()
{
    find "$units" "/etc/init.d" -mindepth 1 -delete
    printf '#!/bin/sh\n' >/etc/init.d/poweron
    chmod 755 /etc/init.d/poweron
    : >"$stage/calls"
}
# link TARGET LINK: LINK points to TARGET, its folder made.
link() { mkdir -p "${2%/*}" && ln -s "$1" "$2"; }

if [ "${1:-}" = --inside ]; then
    source=$2 stage=$3
    # Never this machine's own folders.
    same() { [ "$(stat -c %d:%i "$1")" = "$(stat -c %d:%i "$2")" ]; }
    same "$stage/units" "$units" && same "$stage/init.d" /etc/init.d ||
        fail "the folders in /etc are this machine's, not the test's"
    # An upgrade's configure: FROM TARGET OUTCOME. TARGET is where the
    # link below multi-user.target points; OUTCOME is moved or kept.
    for row in 1.0.0:/lib/systemd/system/poweron.service:moved \
        1.1.0:/lib/systemd/system/poweron.service:moved \
        1.1.0:/usr/lib/systemd/system/poweron.service:moved \
        1.2.0~rc1:/usr/lib/systemd/system/poweron.service:kept \
        1.2.0:/usr/lib/systemd/system/poweron.service:kept \
        1.3.0:/usr/lib/systemd/system/poweron.service:kept \
        1.3.1:/usr/lib/systemd/system/poweron.service:kept \
        :/usr/lib/systemd/system/poweron.service:kept \
        1.1.0:/etc/systemd/system/poweron.service:kept; do
        from=${row%%:*} rest=${row#*:}
        target=${rest%:*} outcome=${rest##*:}
        fresh
        link "$target" "$old"
        DPKG_MAINTSCRIPT_PACKAGE=portcmd DPKG_MAINTSCRIPT_NAME=postinst \
            "$source/packaging/postinst" configure "$from" ||
            fail "configure '$from' failed"
        case $outcome in
        moved)
            [ ! -L "$old" ] || fail "configure '$from': the link to $target stayed"
            want="update-rc.d poweron defaults-disabled
deb-systemd-helper reenable poweron.service
deb-systemd-helper update-state poweron.service" ;;
        kept)
            [ "$(readlink "$old")" = "$target" ] ||
                fail "configure '$from': the link to $target did not stay"
            want="update-rc.d poweron defaults-disabled
deb-systemd-helper update-state poweron.service" ;;
        esac
        [ "$(calls)" = "$want" ] || fail "configure '$from' called:
$(calls)
want:
$want"
        echo "ok   configure '$from', a link to $target: $outcome"
    done

    # deb-systemd-helper's failures do not fail the configure, as in
    # debhelper's own snippets.
    fresh
    link /lib/systemd/system/poweron.service "$old"
    touch "$stage/helper-fails"
    "$source/packaging/postinst" configure 1.1.0 || fail "a failing deb-systemd-helper failed the configure"
    rm "$stage/helper-fails"
    echo "ok   configure with a failing deb-systemd-helper"

    # The purge: the package's links go, with folders that they leave
    # empty; another unit's links in the same folders stay.
    fresh
    rm /etc/init.d/poweron
    link /usr/lib/systemd/system/poweron.service "$new"
    link /usr/lib/systemd/system/poweron.service "$old"
    link /usr/lib/systemd/system/portcmd@.service \
        "$units/dev-ttyUSB0.device.wants/portcmd@ttyUSB0.service"
    link /lib/systemd/system/portcmd@.service \
        "$units/multi-user.target.wants/portcmd@ttyUSB1.service"
    link /usr/lib/systemd/system/other.service "$units/dev-ttyS0.device.wants/other.service"
    link /usr/lib/systemd/system/other.service "$units/multi-user.target.wants/other.service"
    "$source/packaging/postrm" purge || fail "the purge failed"
    left=$(cd "$units" && find . | LC_ALL=C sort)
    want=".
./dev-ttyS0.device.wants
./dev-ttyS0.device.wants/other.service
./multi-user.target.wants
./multi-user.target.wants/other.service"
    [ "$left" = "$want" ] || fail "after the purge $units holds:
$left
want:
$want"
    want="update-rc.d poweron remove
deb-systemd-helper purge poweron.service"
    [ "$(calls)" = "$want" ] || fail "the purge called:
$(calls)"
    echo "ok   purge: the package's links gone, another unit's kept"
    exit 0
fi

source=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null && [ -d "$units" ] && [ -d /etc/init.d ] || {
    echo "SKIP: needs root, a private mount namespace, $units and /etc/init.d"
    exit 77
}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/bin" "$stage/units" "$stage/init.d"
for tool in deb-systemd-helper update-rc.d; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n[ ! -e "%s/helper-fails" ]\n' \
        "$tool" "$stage" "$stage" >"$stage/bin/$tool"
    chmod 755 "$stage/bin/$tool"
done
# Only the stand-in deb-systemd-helper fails when asked to.
sed -i 's/^\[ ! -e .*//' "$stage/bin/update-rc.d"
PATH=$stage/bin:$PATH unshare --mount --propagation private sh -c '
    mount --bind "$1/units" /etc/systemd/system &&
        mount --bind "$1/init.d" /etc/init.d && exec "$2" --inside "$3" "$1"' \
    sh "$stage" "$0" "$source"
echo "maintscripts: ok"
