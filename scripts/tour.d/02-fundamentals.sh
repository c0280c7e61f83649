topic "Topic 2: object model fundamentals and the self-registration tool"
run Chapter2/Slotwise/Slotwise
run Chapter2/Feignor/Feignor
run Chapter2/Duetica/Duetica
run Chapter2/Overlune/Overlune
run Chapter2/Enrolix/Enrolix "$TRELLIS_STAGE/Chapter1/Tallyon/Cpp/Tallyon.dll"
