# The status bubble: Qt Quick draws it (QML views compiled into the resources, so they load from the
# binary, never from the source tree), with painted items of its own for the waveform, wash and shadows.
find_package(Qt6 REQUIRED COMPONENTS Qml Quick)
target_link_libraries(PelioKit PUBLIC Qt6::Qml Qt6::Quick)
qt_add_resources(PelioKit pelio_bubble_views
    PREFIX /pelio/ui
    BASE ${CMAKE_CURRENT_SOURCE_DIR}/ui/qml
    FILES
        ui/qml/Bubble.qml
        ui/qml/StatusCapsule.qml
        ui/qml/LanguageBadge.qml
        ui/qml/MessageCard.qml
        ui/qml/CrossfadeText.qml)
