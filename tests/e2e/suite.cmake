# The end-to-end dictation tests: the real stand-in, the real pelio-flow, speech through the virtual
# microphone and the hotkey through XTEST, on the desktop of scripts/desktop-for-tests (outside it they skip).
# They press keys and play sound on that desktop, so nothing else may run beside them.
add_dependencies(tst_e2e pelio_dictation_programs)
target_compile_definitions(tst_e2e PRIVATE PELIO_E2E_DIR="${CMAKE_CURRENT_SOURCE_DIR}/e2e")
set_tests_properties(e2e PROPERTIES RUN_SERIAL TRUE TIMEOUT 900 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
