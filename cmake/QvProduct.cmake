# The product's own identity constants. These are made-up values of this project (no real
# vendor's identifiers); a product build overrides them on the cmake command line, e.g.
#   cmake --preset default -DQV_USB_VENDOR_ID=0x1234
set(QV_USB_VENDOR_ID        "0xF05A" CACHE STRING "USB vendor ID of the player")
set(QV_USB_PRODUCT_ID       "0x0A01" CACHE STRING "USB product ID of the player in hostlink/updater mode")
set(QV_MTP_PRODUCT_ID       "0x0A02" CACHE STRING "USB product ID of the player in MTP mode")
set(QV_RECOVERY_VENDOR_ID   "0xF05A" CACHE STRING "USB vendor ID under which the recovery-class device enumerates")
set(QV_RECOVERY_PRODUCT_ID  "0x0B00" CACHE STRING "USB product ID under which the recovery-class device enumerates")
set(QV_HID_RECOVERY_PID_1   "0x0B10" CACHE STRING "First HID recovery product ID")
set(QV_HID_RECOVERY_PID_2   "0x0B11" CACHE STRING "Second HID recovery product ID")
set(QV_HID_RECOVERY_PID_3   "0x0B12" CACHE STRING "Third HID recovery product ID")
set(QV_HERON_LOWEST_CHIP_ID "0x3700" CACHE STRING "Lowest chip major revision id of the Heron family")
set(QV_APP_VERSION_TEXT     "1.0.0.1" CACHE STRING "Application version text of four numbers")
set(QV_EXE_NAME             "qvupdater" CACHE STRING "Name of the program file")
# The device access rule: the package's file name, which the program looks for in the device
# manager's rule folders (and where cmake --install puts it). Only when none of them has it
# (not even masked) does the program write a rule of its own, under a name of its own, into
# /etc/udev/rules.d, so that it never hides the package's; `qvupdater --uninstall-rule`
# removes that one.
set(QV_UDEV_RULE_FILE       "70-qvupdater.rules" CACHE STRING "File name of the udev rule")
set(QV_UDEV_OWN_RULE_FILE   "70-qvupdater-local.rules" CACHE STRING "File name of the rule the program writes itself")
set(QV_UDEV_RULES_DIR       "lib/udev/rules.d" CACHE STRING "Where cmake --install puts the udev rule")
if(IS_ABSOLUTE "${QV_UDEV_RULES_DIR}")
  set(QV_UDEV_RULES_INSTALLED_DIR "${QV_UDEV_RULES_DIR}")
else()
  set(QV_UDEV_RULES_INSTALLED_DIR "${CMAKE_INSTALL_PREFIX}/${QV_UDEV_RULES_DIR}")
endif()
# The constants are a header-only library of their own: the program's configuration and the
# emulated player both read them, and neither depends on the other.
configure_file(${CMAKE_CURRENT_LIST_DIR}/QvProduct.h.in ${PROJECT_BINARY_DIR}/include/qv_product/config/QvProduct.h @ONLY)
add_library(qv_product INTERFACE)
target_include_directories(qv_product INTERFACE ${PROJECT_BINARY_DIR}/include/qv_product)
set_property(GLOBAL APPEND PROPERTY QV_LAYER_LIBRARIES "qv_product||")
