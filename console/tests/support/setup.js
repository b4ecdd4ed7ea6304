// Deadlines for waiting on the page, long enough for a machine busy with other builds: a test
// that passes waits no longer for them, only a failing one does.
import { configure } from '@testing-library/vue'

configure({ asyncUtilTimeout: 15000 })
