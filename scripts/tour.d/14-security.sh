topic "Topic 14: security (Ortavel12, Shroudcall, Mimicorcall, Marchland, Wardletcall; headless desktop)"
# Two accounts with random passwords that are never printed, typed into Ortavel12's password boxes; then
# the cloaking chain (the log Mimicor2 writes, without and with cloaking), the two attempts of the
# impersonation component, the chain of two callers and the security-context class, against a file that
# only the user running the tour may open.
tour_password() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
pw1=$(tour_password)
pw2=$(tour_password)
printf '%s\n' "$pw1" | "$TRELLIS_BIN/trellis-accounts" add Ch12First >/dev/null
printf '%s\n' "$pw2" | "$TRELLIS_BIN/trellis-accounts" add Ch12Second >/dev/null
machine_name=$("$TRELLIS_BIN/trellis-accounts" list | awk -F'\t' '$1 == "user" && $2 ~ /\\Ch12First$/ { split($2, a, "\\"); print a[1] }')
me=$("$TRELLIS_BIN/trellis-accounts" list | awk -F'\t' '$1 == "user" && $5 == "interactive" { print $2 }')
echo "accounts: $machine_name\\Ch12First and $machine_name\\Ch12Second (random passwords, not shown)"
run_dialog Chapter12/Ortavel12/Ortavel12 "set UserID1 $machine_name\\\\Ch12First
set UserPassword1 $pw1
set UserID2 $machine_name\\\\Ch12Second
set UserPassword2 $pw2
click CmdAdd
close"
unset pw1 pw2

secret="$TRELLIS_MACHINE/tour-protected.txt"
echo "for $me only" >"$secret"
"$TRELLIS_BIN/trellis-accounts" protect "$secret" "$me"
log="$TRELLIS_MACHINE/tour-cloaking.log"
for cloaking in 0 1; do
  run_dialog Chapter12/Shroudcall/Shroudcall "set Text1 $log
set Text2 $secret
check Cloaking $cloaking
click Command1
close"
  echo "--- $log"
  tr -d '\r' <"$log"
done
run_dialog Chapter12/Mimicorcall/Mimicorcall "set Text2 $secret
click Command1
close"
run_dialog Chapter12/Marchland/Marchland "click Command1
close"
run_dialog Chapter12/Wardletcall/Wardletcall "click Command1
click Command2
close"
# The three applications' hosts end here rather than after their idle time.
for app in "Quarendale Chapter 12 (Security)" "SecurityApp1 (Quarendale Chapter 12)" "SecurityApp2 (Quarendale Chapter 12)"; do
  run_dialog Chapter6/Haltmere/Haltmere "set Text1 $app
click IFincBtn
close"
done
