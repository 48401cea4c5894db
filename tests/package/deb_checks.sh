# Checks of the Debian package, sourced by check_packages.sh (check, $DIST, $work, $version).
# Every installation goes into a throw-away root (dpkg --root, maintainer scripts run
# chrootless), never onto this machine; a stand-in systemctl on PATH records what the
# maintainer scripts ask of systemd and answers is-enabled from a file.

deb="$DIST/cvagent_${version}_amd64.deb"

check "the Debian package holds exactly its files, all root's" bash -c "
  dpkg-deb -c '$deb' | awk '{\$3 = \$4 = \$5 = \"\"; print}' | tr -s ' ' | sort > '$work/deb.list' &&
  sort > '$work/deb.want' <<'LIST'
-rw-r--r-- root/root ./etc/cvagent/cvagent.cfg.sample
-rw-r--r-- root/root ./etc/logrotate.d/cvagent
drwxr-xr-x root/root ./etc/logrotate.d/
-rw-r--r-- root/root ./lib/systemd/system/cvagent.service
-rw-r--r-- root/root ./usr/share/doc/cvagent/INSTALL.md
-rw-r--r-- root/root ./usr/share/doc/cvagent/README.Debian
-rwxr-xr-x root/root ./usr/lib/cvagent/cvagent
drwxr-x--- root/root ./var/log/cvagent/
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/cvagent/
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/cvagent/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/cvagent/
drwxr-xr-x root/root ./var/
drwxr-xr-x root/root ./var/log/
lrwxrwxrwx root/root ./usr/bin/cvagent -> ../lib/cvagent/cvagent
lrwxrwxrwx root/root ./usr/lib/cvagent/7za -> /usr/bin/7za
lrwxrwxrwx root/root ./usr/lib/cvagent/cvagent.cfg -> /etc/cvagent/cvagent.cfg
lrwxrwxrwx root/root ./usr/lib/cvagent/cvagent.log -> /var/log/cvagent/cvagent.log
LIST
  diff '$work/deb.want' '$work/deb.list'"
check "the Debian package's control names the version, its libraries and its conffile" bash -c "
  [ \"\$(dpkg-deb -f '$deb' Package Version Architecture Depends)\" = \"Package: cvagent
Version: $version
Architecture: amd64
Depends: libc6 (>= 2.35), libodbc2\" ] &&
  [ \"\$(dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles | tr '\n' ' ')\" = \
    '/etc/cvagent/cvagent.cfg.sample /etc/logrotate.d/cvagent ' ]"
# The binary's libraries come from the packages Depends names: libc6 (the loader, libc,
# libm) and libodbc2.
check "the Debian package's binary needs only libc and libodbc" bash -c "
  dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/lib/cvagent/cvagent > '$work/deb-cvagent' &&
  needed=\$(readelf -d '$work/deb-cvagent' | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | sort) &&
  echo \"\$needed\" | grep -qx libodbc.so.2 && echo \"\$needed\" | grep -qx libc.so.6 &&
  ! echo \"\$needed\" | grep -vqxE 'ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libodbc\.so\.2'"
if command -v logrotate >/dev/null; then
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/logrotate.d/cvagent |
    sed "s|/var/log/cvagent/|$work/rotate/|" > "$work/logrotate.conf"
  mkdir -p "$work/rotate" && echo 'a line' > "$work/rotate/cvagent.log"
  check "logrotate accepts the log's rotation and cuts the log in place" bash -c "
    logrotate -f -s '$work/logrotate.state' '$work/logrotate.conf' &&
    [ -f '$work/rotate/cvagent.log.1' ] && [ -f '$work/rotate/cvagent.log' ] &&
    [ ! -s '$work/rotate/cvagent.log' ]"
fi
check "the Debian sample is the agent's sample" bash -c "
  dpkg-deb --fsys-tarfile '$deb' | tar -xO ./etc/cvagent/cvagent.cfg.sample | cmp - config/cvagent.cfg.sample"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/cvagent.service > "$work/deb.service"
check "the Debian unit is the agent's unit, run from /usr/lib/cvagent" bash -c "
  diff <(sed 1,2d packaging/linux/cvagent.service) <(sed 1,2d '$work/deb.service') |
    grep '^[<>]' > '$work/unit.diff'
  printf '%s\n' '< Documentation=file:/opt/cvagent/INSTALL.md' \
    '> Documentation=file:/usr/share/doc/cvagent/README.Debian' \
    '< ExecStart=/opt/cvagent/cvagent' '> ExecStart=/usr/lib/cvagent/cvagent' |
    diff - '$work/unit.diff'"
if command -v systemd-analyze >/dev/null; then
  chmod 0755 "$work/deb-cvagent"
  sed "s|^ExecStart=.*|ExecStart=$work/deb-cvagent|; s|^Documentation=.*||" "$work/deb.service" \
    > "$work/cvagent-deb.service"
  check "systemd accepts the Debian unit" bash -c "
    out=\$(systemd-analyze verify '$work/cvagent-deb.service' 2>&1) && ! grep -q 'cvagent' <<<\"\$out\""
fi
# The agent finds its configuration through the package's link beside the binary and names
# the link in its messages.
mkdir -p "$work/linked/etc" "$work/linked/bin"
cp "$work/deb-cvagent" "$work/linked/bin/cvagent"
grep -v '^API_KEY=' config/cvagent.cfg.sample > "$work/linked/etc/cvagent.cfg"
ln -s "$work/linked/etc/cvagent.cfg" "$work/linked/bin/cvagent.cfg"
check "the agent reads a configuration linked beside it" bash -c "
  out=\$(ProgramData='$work/linked/data' timeout 20 '$work/linked/bin/cvagent' 2>&1); rc=\$?
  [ \$rc = 2 ] && [ \"\$out\" = 'API_KEY is not set in $work/linked/bin/cvagent.cfg' ]"

# A throw-away root: an empty dpkg database, optionally a "running" systemd.
newroot() {  # newroot <dir> [systemd]
  rm -rf "$1"
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/stub"
  touch "$1/var/lib/dpkg/status"
  [ "${2:-}" = systemd ] && mkdir -p "$1/run/systemd/system"
  cat > "$1/stub/systemctl" <<STUB
#!/bin/sh
echo "\$*" >> "$1/systemctl.calls"
case "\$*" in
  "--quiet is-enabled cvagent.service") [ -e "$1/enabled" ] ;;
  "enable --now cvagent.service") touch "$1/enabled" ;;
esac
STUB
  chmod 0755 "$1/stub/systemctl"
}
rootdpkg() {  # rootdpkg <dir> <dpkg arguments...>
  local r="$1"
  shift
  PATH="$r/stub:$PATH" dpkg --root="$r" --force-script-chrootless --force-depends \
    --force-confdef --force-confold --log=/dev/null "$@" >> "$r/dpkg.out" 2>&1
}
calls() { cat "$1/systemctl.calls" 2>/dev/null | tr '\n' ';'; }

# A newer version of the same package, for the upgrade.
rm -rf "$work/deb-next"
dpkg-deb -R "$deb" "$work/deb-next"
sed -i "s/^Version: .*/Version: $version.1/" "$work/deb-next/DEBIAN/control"
printf '# next\n' >> "$work/deb-next/lib/systemd/system/cvagent.service"
dpkg-deb --root-owner-group --build "$work/deb-next" "$work/cvagent-next.deb" >/dev/null

r="$work/root-nocfg"
newroot "$r" systemd
rootdpkg "$r" -i "$deb"
check "install without a configuration: files in place, service neither enabled nor started" bash -c "
  [ -x '$r/usr/lib/cvagent/cvagent' ] && [ -f '$r/lib/systemd/system/cvagent.service' ] &&
  [ -f '$r/etc/cvagent/cvagent.cfg.sample' ] && [ ! -e '$r/etc/cvagent/cvagent.cfg' ] &&
  [ '$(calls "$r")' = 'daemon-reload;' ] &&
  grep -q 'no /etc/cvagent/cvagent.cfg yet.*systemctl enable --now cvagent' '$r/dpkg.out'"

# The installed agent run inside the root (a private mount namespace lends it this machine's
# libraries, /proc and /dev): it reads /etc/cvagent/cvagent.cfg and logs to /var/log/cvagent
# through the links beside it, and keeps its data in /var/lib/CorvaneAgent.
r="$work/root-run"
newroot "$r"
rootdpkg "$r" -i "$deb"
sed 's|^SERVER_URL=.*|SERVER_URL=https://127.0.0.1:9|' config/cvagent.cfg.sample > "$r/etc/cvagent/cvagent.cfg"
libs="usr/lib/x86_64-linux-gnu lib/x86_64-linux-gnu lib64 proc dev"
for m in $libs; do mkdir -p "$r/$m"; done
if unshare --mount --fork true 2>/dev/null; then
  unshare --mount --fork sh -c "mount --make-rprivate / &&
    for m in $libs; do mount --rbind /\$m '$r'/\$m || exit 1; done &&
    timeout -s TERM 3 chroot '$r' /usr/bin/cvagent" >/dev/null 2>&1
  check "the installed agent reads /etc/cvagent/cvagent.cfg and logs to /var/log/cvagent" bash -c "
    grep -q 'Corvane agent started, version $version' '$r/var/log/cvagent/cvagent.log' &&
    grep -q 'Post \"https://127.0.0.1:9/api/agent/checkin\"' '$r/var/log/cvagent/cvagent.log' &&
    grep -q 'Temporary files folder: /var/lib/CorvaneAgent/cvtemp' '$r/var/log/cvagent/cvagent.log' &&
    [ -d '$r/var/lib/CorvaneAgent/cvtemp' ]"
else
  echo "SKIPPED: the installed agent inside its root (no mount namespaces here)"
fi

r="$work/root-nosystemd"
newroot "$r"
mkdir -p "$r/etc/cvagent"
install -m 0600 config/cvagent.cfg.sample "$r/etc/cvagent/cvagent.cfg"
rootdpkg "$r" -i "$deb"
rootdpkg "$r" -i "$work/cvagent-next.deb"
rootdpkg "$r" -r cvagent
check "without systemd no maintainer script calls systemctl" bash -c "
  [ ! -e '$r/systemctl.calls' ] && [ ! -e '$r/usr/lib/cvagent/cvagent' ]"

r="$work/root-full"
newroot "$r" systemd
mkdir -p "$r/etc/cvagent" "$r/var/lib/CorvaneAgent/pending-reports"
install -m 0644 config/cvagent.cfg.sample "$r/etc/cvagent/cvagent.cfg"
echo queued > "$r/var/lib/CorvaneAgent/pending-reports/r1.json"
rootdpkg "$r" -i "$deb"
check "install with a configuration enables and starts the service" bash -c "
  [ '$(calls "$r")' = 'daemon-reload;enable --now cvagent.service;' ]"
check "install warns about a configuration others may read, and leaves its mode" bash -c "
  grep -q 'holds the agent.s API key: make it readable by root only' '$r/dpkg.out' &&
  [ \$(stat -c %a '$r/etc/cvagent/cvagent.cfg') = 644 ]"
chmod 0600 "$r/etc/cvagent/cvagent.cfg"
cfgsum=$(sha256sum < "$r/etc/cvagent/cvagent.cfg")
# The operator's edit of the sample (a conffile) must survive the upgrade.
echo '# local note' >> "$r/etc/cvagent/cvagent.cfg.sample"
: > "$r/systemctl.calls"
rootdpkg "$r" -i "$work/cvagent-next.deb"
check "upgrade restarts the enabled service once and never stops it first" bash -c "
  [ '$(calls "$r")' = 'daemon-reload;--quiet is-enabled cvagent.service;restart cvagent.service;' ] &&
  grep -qx '# next' '$r/lib/systemd/system/cvagent.service'"
check "upgrade keeps the configuration, the edited sample and the data folder" bash -c "
  [ \"\$(sha256sum < '$r/etc/cvagent/cvagent.cfg')\" = '$cfgsum' ] &&
  [ \$(stat -c %a '$r/etc/cvagent/cvagent.cfg') = 600 ] &&
  tail -1 '$r/etc/cvagent/cvagent.cfg.sample' | grep -qx '# local note' &&
  [ -f '$r/var/lib/CorvaneAgent/pending-reports/r1.json' ]"
echo 'a log line' > "$r/var/log/cvagent/cvagent.log"
: > "$r/systemctl.calls"
rootdpkg "$r" -r cvagent
check "removal stops the service, then removes the program and the unit" bash -c "
  [ '$(calls "$r")' = 'stop cvagent.service;daemon-reload;' ] &&
  [ ! -e '$r/usr/lib/cvagent/cvagent' ] && [ ! -L '$r/usr/bin/cvagent' ] &&
  [ ! -e '$r/lib/systemd/system/cvagent.service' ]"
check "removal keeps the configuration, the sample, the log and the data folder" bash -c "
  [ \"\$(sha256sum < '$r/etc/cvagent/cvagent.cfg')\" = '$cfgsum' ] &&
  [ -f '$r/etc/cvagent/cvagent.cfg.sample' ] && [ -f '$r/var/log/cvagent/cvagent.log' ] &&
  [ -f '$r/var/lib/CorvaneAgent/pending-reports/r1.json' ]"
# Reinstalled after a removal, the still-enabled service runs again.
: > "$r/systemctl.calls"
rootdpkg "$r" -i "$deb"
check "reinstall after removal restarts the still-enabled service" bash -c "
  [ '$(calls "$r")' = 'daemon-reload;--quiet is-enabled cvagent.service;restart cvagent.service;' ]"
# Purge takes the configuration, log, data and the enablement; a link planted where the
# data folder was goes, and what it pointed to stays.
mkdir -p "$r/etc/systemd/system/multi-user.target.wants" "$r/precious" "$r/etc/other"
ln -s /lib/systemd/system/cvagent.service "$r/etc/systemd/system/multi-user.target.wants/cvagent.service"
echo keep > "$r/precious/file"
echo keep > "$r/etc/other/file"
mv "$r/var/lib/CorvaneAgent" "$r/var/lib/CorvaneAgent.old"
ln -s "$r/precious" "$r/var/lib/CorvaneAgent"
rootdpkg "$r" -P cvagent
check "purge removes the configuration, the sample, the log, the data folder and the enablement" bash -c "
  [ ! -e '$r/etc/cvagent' ] && [ ! -e '$r/var/log/cvagent' ] && [ ! -L '$r/var/lib/CorvaneAgent' ] &&
  [ ! -L '$r/etc/systemd/system/multi-user.target.wants/cvagent.service' ] &&
  [ -z \"\$(PATH='$r/stub':\$PATH dpkg --root='$r' -l 2>/dev/null | grep cvagent)\" ]"
check "purge leaves what is not the agent's, also behind a planted link" bash -c "
  [ \"\$(cat '$r/precious/file')\" = keep ] && [ \"\$(cat '$r/etc/other/file')\" = keep ] &&
  [ -f '$r/var/lib/CorvaneAgent.old/pending-reports/r1.json' ]"
