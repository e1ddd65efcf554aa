// The libraries of the application, bundled into /js/main.js. Bootstrap's
// plug-ins look for a global jQuery while they load, so that comes first.
import './jquery-global.js';
import 'bootstrap/dist/js/bootstrap.js';
import Sortable from 'sortablejs';
import RFB from '@novnc/novnc/lib/rfb.js';

window.Sortable = Sortable;
window.RFB = RFB.default || RFB;
