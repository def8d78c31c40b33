// The map page's start, its module script (the panels have their own). Each module
// sets itself up as it loads, after the modules it imports; those imported here only
// to set themselves up come in the order their listeners are meant to run. Then this
// draws the saved places, opens the map where the last place used was, asks the
// service and opens its event stream.
import * as keep from "./keep.js";
import { poll } from "./status.js";
import { open } from "./events.js";
import { start } from "./map.js";
import "./steps.js";
import "./device.js";
import "./held.js";
import { render } from "./places.js";
import "./where.js";
import "./pinline.js";
import "./links.js";
import "./tabs.js";
import "./route.js";
import "./walk.js";

start(keep.lastPlace() || keep.history()[0]);
render();
poll();
open();
