topic "Topic 15: the compensating resource manager topic's set-up (Ortavel9, headless desktop)"
# One click: the application with the CRM on, Redressa and Redressmantle installed, their three classes'
# transaction, synchronization and just-in-time activation set.
run_dialog Chapter9/Ortavel9/Ortavel9 "click CmdAdd
close"

topic "Topic 13: the compensating resource manager (Redressprobe over Redressmantle and Redressa)"
# Redressprobe.ini beside the program points it at Redressmantle's wrapper and at account.xml beside it;
# start from the file as staged.
probe_dir=$TRELLIS_STAGE/Chapter9/Redressprobe
cp "$root/crm/Redressprobe/account.xml" "$probe_dir/account.xml"
echo "\$ cat account.xml"; cat "$probe_dir/account.xml"
# Add account 7 and commit: the file keeps it.
run_dialog Chapter9/Redressprobe/Redressprobe "set AccountText 7
set BalanceText 250
click MakeChanges
click Commit
close"
echo "\$ cat account.xml"; cat "$probe_dir/account.xml"
# Credit account 7 and abort: the compensator puts the balance back.
run_dialog Chapter9/Redressprobe/Redressprobe "choose Credit
set AccountText 7
set CreditText 12.5
click MakeChanges
click Abort
close"
echo "\$ cat account.xml"; cat "$probe_dir/account.xml"
# Adding an account that exists dooms the transaction: the next operation is reported as aborted.
run_dialog Chapter9/Redressprobe/Redressprobe "set AccountText 1
set BalanceText 5
click MakeChanges
choose Remove
set AccountText 7
click MakeChanges
close"
echo "\$ cat account.xml"; cat "$probe_dir/account.xml"
