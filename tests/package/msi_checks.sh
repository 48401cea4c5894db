# Checks of the MSI, sourced by check_packages.sh (check, $DIST, $work, $version): its tables,
# then install, upgrade and removal with the real msiexec under Wine in a Wine prefix of its
# own, which goes with $work.

msi="$DIST/cvagent-$version-x64.msi"
# Each table as text with Unix line ends, its three header lines cut off.
for t in Property File CustomAction ServiceInstall ServiceControl InstallExecuteSequence Upgrade LaunchCondition; do
  msiinfo export "$msi" "$t" | tr -d '\r' | tail -n +4 > "$work/msi.$t"
done

check "the MSI has the fixed UpgradeCode, the agent's version and hides the API key" bash -c "
  props=\$(cat '$work/msi.Property') &&
  grep -qx \$'UpgradeCode\t{6D3C1B52-8E0F-4A47-9C1D-2B7E5F0A9C31}' <<<\"\$props\" &&
  grep -qx \$'ProductVersion\t$version' <<<\"\$props\" &&
  grep -qx \$'MsiHiddenProperties\tAPIKEY;API_KEY;CvWriteConfig;CvRemoveConfig' <<<\"\$props\""
check "the MSI installs the agent, the sample and the guide, and never ships a cvagent.cfg" bash -c "
  [ \"\$(cat '$work/msi.File' | cut -f3 | sort | tr '\n' ' ')\" = \
    'ADMIN-GUIDE.md cvagent.cfg.sample cvagent.exe ' ]"
# Service type 16 (own process), start 2 (automatic), error control 0 (ignore), no account
# (LocalSystem); control 171: start on install, stop and delete on install and removal.
# 1 DLL, 1024 deferred, 256 rollback, 2048 as the system account, 64 failure ignored.
check "the MSI writes the configuration as the system account and takes it back on rollback" bash -c "
  [ \"\$(cut -f1,2 '$work/msi.CustomAction' | LC_ALL=C sort | tr '\t\n' ': ')\" = \
    'CvForget:2113 CvRemoveConfig:3329 CvSetRecovery:3073 CvWriteConfig:3073 PrepareConfig:2049 ' ]"
check "the MSI installs the CorvaneAgent service and controls it" bash -c "
  [ \"\$(cat '$work/msi.ServiceInstall' | cut -f2-9)\" = \
    \$'CorvaneAgent\tCorvane Agent\t16\t2\t0\t\t\t' ] &&
  [ \"\$(cat '$work/msi.ServiceControl' | cut -f2-5)\" = \$'CorvaneAgent\t171\t\t1' ]"
check "an upgrade removes the old version before it installs, and refuses a downgrade" bash -c "
  seq=\$(cat '$work/msi.InstallExecuteSequence') &&
  [ \"\$(sed -n 's/^RemoveExistingProducts\t\t//p' <<<\"\$seq\")\" -lt \
    \"\$(sed -n 's/^InstallInitialize\t\t//p' <<<\"\$seq\")\" ] &&
  cat '$work/msi.Upgrade' | grep -q '^{6D3C1B52-8E0F-4A47-9C1D-2B7E5F0A9C31}' &&
  cat '$work/msi.LaunchCondition' | grep -q '^NOT WIX_DOWNGRADE_DETECTED'"

wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "SKIPPED: the MSI under Wine (no $wine)"
  return 0
fi

# An older build of the same MSI, for the upgrade: the zip's files under a lower version;
# and one whose installation fails after it has written the configuration, for the rollback.
old="$work/cvagent-old.msi"
failing="$work/cvagent-failing.msi"
mkdir -p "$work/msi-old"
cp "$work/zip/$win/cvagent.exe" "$work/zip/$win/cvagent.cfg.sample" "$work/zip/$win/ADMIN-GUIDE.md" \
  "$work/msi-old/"
bash packaging/windows/msi/build.sh "$work/msi-old" 0.9.0 "$old" >/dev/null 2>&1
# A second build of this version (its own product code), as a rebuilt release would be.
rebuilt="$work/cvagent-rebuilt.msi"
bash packaging/windows/msi/build.sh "$work/msi-old" "$version" "$rebuilt" >/dev/null 2>&1
cp "$old" "$failing"
msibuild "$failing" \
  -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('Fail', 3106, 'INSTALLDIR', '[System64Folder]cmd.exe /c exit 3')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('Fail', 5001)"

export WINEPREFIX="$work/msi-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >/dev/null 2>&1
# Until the prefix's first wineserver has ended, a service made by msiexec is not always
# there for the next step to open.
/usr/lib/wine/wineserver -w
msiwine() { timeout 300 "$wine" "$@" >/dev/null 2>&1; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
app="$WINEPREFIX/drive_c/Program Files/Corvane/Agent"
svckey='HKLM\SYSTEM\CurrentControlSet\Services\CorvaneAgent'
evkey='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\CorvaneAgent'
service_state() { "$wine" sc query CorvaneAgent 2>/dev/null | sed -n 's/ *STATE *: *\([0-9]*\).*/\1/p'; }
key="k3y-$RANDOM-secret"
keyhex=$(printf '%s' "$key" | od -An -tx1 | tr -d ' \n')
fp=$(printf 'ab%.0s' $(seq 32))

msiwine msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/msi-noprops.log")"
rc=$?
check "the MSI without SERVER and APIKEY and without a configuration fails and installs nothing" \
  bash -c "[ $rc != 0 ] && [ ! -e '$app' ] && [ -z '$(service_state)' ] &&
    grep -a -q 'There is no C:.Program Files.Corvane.Agent.cvagent.cfg yet: give the server' '$work/msi-noprops.log'"
# Values the configuration would not carry as given are refused before anything is done.
n=0
while IFS='|' read -r what prop value message; do
  n=$((n + 1))
  msiwine msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/msi-refused-$n.log")" \
    SERVER=https://127.0.0.1:9 APIKEY="$key" "$prop=$value"
  rc=$?
  check "the MSI refuses $what and installs nothing" bash -c "
    [ $rc != 0 ] && [ ! -e '$app/cvagent.exe' ] && [ ! -e '$app/cvagent.cfg' ] &&
    grep -a -q -F '$message' '$work/msi-refused-$n.log'"
done <<'CASES'
a FINGERPRINT that is not a SHA-256|FINGERPRINT|abc|FINGERPRINT must be the SHA-256 of the server
an API key with a blank at its end|APIKEY|k3y-tail |APIKEY must not start or end with a blank or a quote.
a server address in quotes|SERVER|'https://127.0.0.1:9'|SERVER must not start or end with a blank or a quote.
a server address given twice, differently|SERVER_URL|https://elsewhere.example|SERVER and SERVER_URL are both given and differ
CASES

msiwine msiexec /i "$(winpath "$failing")" /qn /l*v "$(winpath "$work/msi-rollback.log")" \
  SERVER=https://127.0.0.1:9 APIKEY="$key"
rc=$?
check "an installation that fails after writing cvagent.cfg takes it back and leaves nothing" \
  bash -c "[ $rc != 0 ] && grep -a -q 'Corvane Agent setup: wrote ' '$work/msi-rollback.log' &&
    [ ! -e '$app/cvagent.cfg' ] && [ ! -e '$app/cvagent.exe' ] && [ -z '$(service_state)' ]"

# An agent installed by hand from the zip before: the MSI takes its service over.
zipagent="$WINEPREFIX/drive_c/zipagent"
mkdir -p "$zipagent" && cp "$work/zip/$win/cvagent.exe" "$zipagent/"
printf 'SERVER_URL=https://127.0.0.1:9\r\nAPI_KEY=zip-key\r\n' > "$zipagent/cvagent.cfg"
"$wine" 'C:\zipagent\cvagent.exe' install >/dev/null 2>&1
check "an agent installed by hand from the zip has its service" bash -c "
  '$wine' reg query '$svckey' /v ImagePath 2>/dev/null | grep -q 'zipagent'"

# The settings under their short name or their key name in cvagent.cfg, both at once here.
msiwine msiexec /i "$(winpath "$old")" /qn /l*v "$(winpath "$work/msi-install.log")" \
  SERVER=https://127.0.0.1:9 API_KEY="$key" SERVER_CERT_FINGERPRINT="$fp"
rc=$?
sed -e "s|^SERVER_URL=.*|SERVER_URL=https://127.0.0.1:9|" -e "s|^API_KEY=.*|API_KEY=$key|" \
  -e "s|^SERVER_CERT_FINGERPRINT=.*|SERVER_CERT_FINGERPRINT=$fp|" -e 's/$/\r/' \
  config/cvagent.cfg.sample > "$work/cfg.want"
check "the MSI installs the agent and writes cvagent.cfg from SERVER, API_KEY and SERVER_CERT_FINGERPRINT" \
  bash -c "[ $rc = 0 ] && [ -f '$app/cvagent.exe' ] && [ -f '$app/cvagent.cfg.sample' ] &&
    cmp '$work/cfg.want' '$app/cvagent.cfg'"
check "the API key is in no installation log, neither in the clear nor hex-encoded" bash -c "
  for log in '$work'/msi-*.log; do
    ! grep -a -q -i -e '$key' -e '$keyhex' \"\$log\" || exit 1
  done"
# The agent runs as the service with that configuration: its log shows the check-in it tried.
for _ in $(seq 50); do grep -q 'Cycle error' "$app/cvagent.log" 2>/dev/null && break; sleep 0.2; done
check "the CorvaneAgent service runs the installed agent with the written configuration" bash -c "
  [ '$(service_state)' = 4 ] && grep -q 'Corvane agent started, version' '$app/cvagent.log' &&
  grep -q 'Post \"https://127.0.0.1:9/api/agent/checkin\"' '$app/cvagent.log'"
check "the service starts automatically, as LocalSystem, from its quoted path" bash -c "
  out=\$('$wine' reg query '$svckey' 2>/dev/null | tr -d '\r') &&
  grep -q 'ImagePath    REG_SZ    \"C:.Program Files.Corvane.Agent.cvagent.exe\"\$' <<<\"\$out\" &&
  grep -q 'Start    REG_DWORD    0x2\$' <<<\"\$out\" &&
  grep -q 'ObjectName    REG_SZ    LocalSystem\$' <<<\"\$out\" &&
  grep -q 'DisplayName    REG_SZ    Corvane Agent\$' <<<\"\$out\""
# Wine accepts the failure actions without keeping them anywhere one could read them back;
# what shows here is that the step ran and that the restarts themselves were accepted.
check "the recovery actions are set on the service" \
  grep -a -q -e 'Corvane Agent setup: recovery actions set' \
  -e 'Corvane Agent setup: the service restarts after a crash, but counting a stop' \
  "$work/msi-install.log"
check "the agent's event source is registered" bash -c "
  out=\$('$wine' reg query '$evkey' 2>/dev/null | tr -d '\r') &&
  grep -qi 'EventMessageFile    REG_SZ    C:.windows.system32.EventCreate.exe\$' <<<\"\$out\" &&
  grep -q 'TypesSupported    REG_DWORD    0x7\$' <<<\"\$out\""

# The data folder is where the running agent says its temporary files are.
data=$(sed -n 's/.*Temporary files folder: \(.*\)\\cvtemp$/\1/p' "$app/cvagent.log" | tail -1 |
  sed -e 's|^C:|drive_c|' -e 's|\\|/|g')
data="$WINEPREFIX/$data"
mkdir -p "$data/pending-reports" && echo queued > "$data/pending-reports/r1.json"
cfgsum=$(sha256sum < "$app/cvagent.cfg")
msiwine msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/msi-upgrade.log")" \
  SERVER=https://elsewhere.example APIKEY=other-key
rc=$?
check "an upgrade replaces the old version, keeps cvagent.cfg and the data folder" bash -c "
  [ $rc = 0 ] && [ \"\$(sha256sum < '$app/cvagent.cfg')\" = '$cfgsum' ] &&
  [ -f '$data/pending-reports/r1.json' ] &&
  grep -a -q 'keeping the existing C:.Program Files.Corvane.Agent.cvagent.cfg; SERVER, APIKEY' \
    '$work/msi-upgrade.log' &&
  [ \"\$('$wine' reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall' /s 2>/dev/null |
        grep -c 'DisplayName *REG_SZ *Corvane Agent')\" = 1 ] &&
  [ '$(service_state)' = 4 ]"

msiwine msiexec /x "$(winpath "$msi")" /qn /l*v "$(winpath "$work/msi-remove.log")"
rc=$?
check "removal stops and removes the service and the program" bash -c "
  [ $rc = 0 ] && [ -z '$(service_state)' ] && ! '$wine' reg query '$svckey' >/dev/null 2>&1 &&
  ! '$wine' reg query '$evkey' >/dev/null 2>&1 &&
  [ ! -e '$app/cvagent.exe' ] && [ ! -e '$app/cvagent.cfg.sample' ] &&
  grep -q 'Service stop signal received, shutting down' '$app/cvagent.log'"
check "removal keeps cvagent.cfg, the log and the data folder" bash -c "
  [ \"\$(sha256sum < '$app/cvagent.cfg')\" = '$cfgsum' ] && [ -f '$app/cvagent.log' ] &&
  [ -f '$data/pending-reports/r1.json' ]"
# Installed again without properties, the kept configuration serves.
msiwine msiexec /i "$(winpath "$msi")" /qn
rc=$?
check "a new installation without properties uses the kept configuration" bash -c "
  [ $rc = 0 ] && [ '$(service_state)' = 4 ] && [ \"\$(sha256sum < '$app/cvagent.cfg')\" = '$cfgsum' ]"
msiwine msiexec /i "$(winpath "$rebuilt")" /qn
rc=$?
check "a rebuild of the same version replaces the installed one" bash -c "
  [ $rc = 0 ] && [ '$(service_state)' = 4 ] &&
  [ \"\$('$wine' reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall' /s 2>/dev/null |
        grep -c 'DisplayName *REG_SZ *Corvane Agent')\" = 1 ]"
msiwine msiexec /x "$(winpath "$rebuilt")" /qn
/usr/lib/wine/wineserver -k 2>/dev/null || true
