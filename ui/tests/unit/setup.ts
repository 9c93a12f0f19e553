// The views that load after the first frame are loaded before each suite, as they are in a
// window that has drawn and gone idle; tests/unit/deferred.test.tsx covers their first load.
import { preloadDeferredViews } from '../../src/root/deferred';
import '../../src/root/views';
import '../../src/intel';
import '../../src/compose';

await preloadDeferredViews();
