"""The floor every room stands on: the contract and the pins, the refusals,
the settings table's reader, the PE layout, the signature's checks, the
build helper, what the exe links, running osslsigncode, reading an installed
package's version. It imports nothing of a room."""
