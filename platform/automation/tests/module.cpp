// A module whose only content is its resources (the test type library).
extern "C" int automation_fixture_module() { return 1; }
