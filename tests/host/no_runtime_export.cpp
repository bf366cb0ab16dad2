// A library that loads but lacks the browser runtime's entry, as a runtime
// folder left half-updated might hold.
extern "C" __declspec(dllexport) int notTheRuntimesEntry() { return 0; }
