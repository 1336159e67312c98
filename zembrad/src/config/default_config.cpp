// The built-in configuration: a complete, valid configuration that also documents
// every key for the user. --print-default-config prints it byte for byte.
#include "config.hpp"

namespace zembrad::config {

// Kept in one raw literal so the printed text is exactly what is parsed.
const std::string_view DEFAULT_CONFIG = R"toml(# Configuración por defecto de zembrad.
# Para personalizarla, cópiala a ~/.config/zembrad/config.toml y edítala.

[midi]
# Nombre del puerto MIDI virtual que verá Logic Pro. Es distinto a propósito de los puertos
# "Maschine Mikro MK2 Input/Output" que crea el driver de Native Instruments.
port_name = "Mikro MK2 (zembrad)"
# Canal MIDI (1-16) para todo lo que envía la controladora.
channel = 1

[pads]
# Nota del pad 1 (abajo a la izquierda). 36 = C1, el estándar de las cajas de ritmos.
base_note = 36
# Aftertouch: "poly" (por pad), "channel" (global) u "off".
aftertouch = "poly"
# Presión cruda (0-4095) para considerar que un pad está golpeado y para soltarlo.
on_threshold = 200
off_threshold = 120
# Barridos (~0,67 ms cada uno) que se esperan para medir el pico del golpe y confirmar que no
# es un rebote. Más alto filtra mejor pero añade latencia (8 barridos = unos 5 ms).
attack_scans = 8
# Presión cruda que corresponde a velocity 127.
full_scale = 3300
# Curva de velocity: 1.0 lineal, menor = más sensible, mayor = más duro.
# Estos pads suben muy rápido incluso con golpes suaves, por eso el valor por defecto es alto.
velocity_curve = 2.5
# Colores RGB (0-127 por canal) del pad en reposo y pulsado.
idle_color = [10, 4, 0]
pressed_color = [127, 60, 0]

[encoder]
# CC relativo en complemento a dos: 1 = un paso a la derecha, 127 = un paso a la izquierda.
cc = 14

# Cada botón envía un CC: 127 al pulsar y 0 al soltar.
# El mismo CC recibido desde el DAW controla el brillo del LED del botón (0-127).
[buttons]
restart = 20
step_left = 21
step_right = 22
grid = 23
play = 24
rec = 25
erase = 26
shift = 27
group = 28
browse = 29
sampling = 30
note_repeat = 31
encoder_push = 102
f1 = 103
f2 = 104
f3 = 105
control = 106
nav = 107
nav_left = 108
nav_right = 109
main = 110
scene = 111
pattern = 112
pad_mode = 113
view = 114
duplicate = 115
select = 116
solo = 117
mute = 118

# Modo Mackie Control: un segundo puerto MIDI que Logic Pro reconoce como superficie de control.
# Los botones listados aquí dejan de mandar su CC por el puerto principal.
# En Logic: Control Surfaces > Setup > New > Install > Mackie Control, y elegir este puerto
# como entrada y salida.
[logic]
enabled = true
port_name = "Mikro MK2 (zembrad) Control"
# El encoder mueve el cursor de reproducción en lugar de mandar su CC.
encoder_jog = true

# Funciones disponibles:
#   Transporte: play_stop, record_toggle, restart, play, stop, record, rewind, forward, cycle,
#               click, marker, nudge, drop, replace, scrub
#   Pista seleccionada: track_mute, track_solo, track_arm, track_prev, track_next
#   Edición: undo, redo, save, cancel, enter
#   Vista: zoom, cursor_up, cursor_down, cursor_left, cursor_right, f1 a f8 (en Logic, las
#          teclas de función abren los screensets 1 a 8)
#   Superficie Mackie: bank_left, bank_right, channel_left, channel_right, solo
[logic.buttons]
play = "play_stop"
rec = "record_toggle"
restart = "restart"
step_left = "rewind"
step_right = "forward"
erase = "undo"
grid = "click"
mute = "track_mute"
solo = "track_solo"
sampling = "track_arm"
nav_left = "track_prev"
nav_right = "track_next"
f1 = "f1"
f2 = "f2"
f3 = "f3"

# Con Shift pulsado.
[logic.shift_buttons]
restart = "cycle"
erase = "redo"
)toml";

}  // namespace zembrad::config
