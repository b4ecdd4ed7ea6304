import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import router from './router/index.js'
import { useAppStore } from './stores/app.js'
import './style.css'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)
// Creating the store applies the stored theme before anything is drawn.
useAppStore(pinia)
app.use(router)
app.mount('#app')
