"""A driver's session against the virtual controller: started with the controller
already plugged in, waited for until it runs, and stopped as a user stops it."""


def wait_connected(driver, controller, count=1):
    """Until the driver's `count`-th session runs: its event, then the light report
    that shows it has passed its first pass."""
    driver.wait_for_event("connected", count=count)
    controller.wait_for_reader()
    controller.wait_for(lambda: controller.counters["led"] >= count, what="the LED report of the connection")


def start_connected(driver_factory, controller, **options):
    """The controller plugged in first, then a driver started and connected to it."""
    controller.plug()
    driver = driver_factory(**options)
    wait_connected(driver, controller)
    return driver


def ends_dark(controller):
    """Once the driver has let go: the last light report the controller got is all
    dark, and the screen blank."""
    controller.wait_for_no_connection()
    with controller._cond:
        return controller.led_history and controller.led_history[-1][1].is_dark() and controller.framebuffer.is_blank()


def stop_cleanly(driver):
    """Ctrl-C, and the run must end with status 0."""
    driver.interrupt()
    assert driver.wait() == 0


def joined_messages(peer, port_name):
    """Everything the peer received on `port_name`, joined; each JACK event must be
    one complete message."""
    events = peer.events(port_name)
    assert all(event.message[0] != "other" for event in events), [event.data.hex() for event in events]
    return b"".join(event.data for event in events)
