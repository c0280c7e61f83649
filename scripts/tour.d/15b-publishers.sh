topic "Topic 10: the event publishers (Heraldcall, Heraldixcall), after the events topic's set-up"
# Each method of TradeTicker reaches the C++ subscriber in the application's host; Associate looks for an
# application that the set-up does not make.
run_dialog Chapter11/Heraldcall/Heraldcall "click JustRun
click StockPrice
click JustRun
click BuyerFOUND
click JustRun
click SellerFOUND
click JustRun
click Associate
close"
# With the C++ filter registered, AssociateIE puts it between publisher and subscriber.
if [ -f "$TRELLIS_STAGE/Chapter11/Sievelet/Sievelet.dll" ]; then
  register Chapter11/Sievelet/Sievelet.dll
  run_dialog Chapter11/Heraldcall/Heraldcall "click AssociateIE
click AssociateIE
close"
fi
# StockPriceChanged of VBHeraldine reaches the automation subscriber; a price that is no number is reported.
run_dialog Chapter11/Heraldixcall/Heraldixcall "click JustRun
set StockPrice abc
click JustRun
close"
